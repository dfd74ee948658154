#pragma once
// Reading the configuration tool's dump output: one "section/key=value" line
// per setting.
#include <string>
#include <string_view>

#include "cfg/configMap.h"
#include "utils/error.h"

namespace cfg {

// One parsed line.
struct lineData {
  std::string name;  // section
  std::string key;
  std::string value;
};

// Longest line the parser takes, without its line feed.
inline constexpr std::size_t maxLineLength = 65535;

// Splits a trimmed, non-empty line at the first '/' and then at the first
// '='; the key and value are trimmed, the section is kept as it is.
utils::Expected<lineData> parseLine(std::string_view line, int lineNumber);

// Parses the whole output.  Blank lines are skipped but counted; a later line
// for the same setting replaces an earlier one.
utils::Expected<ConfigMap> Parse(std::string_view output);

}  // namespace cfg
