#pragma once
// Writing the configuration for the tool: one "section/key=value\n" line per
// setting, nothing escaped, split into public and private settings.
#include <string>
#include <string_view>

#include "cfg/configMap.h"

namespace cfg {

// The settings that go through the tool's private sub-commands.
inline constexpr std::string_view privateList[] = {"web/pass", "web/uname"};

bool isPrivate(std::string_view section, std::string_view key);

struct GeneratedLines {
  std::string publicLines;   // input of "setmany"
  std::string privateLines;  // input of "setmanyprivate"
};

// Formats every setting of `config`.  Each line is logged; the web password
// is shown masked.
GeneratedLines Generate(const ConfigMap& config);

}  // namespace cfg
