#pragma once
// The router's release file (/etc/os-release): KEY=value lines whose values
// are quoted literals.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace sys {

using OsReleaseFile = std::map<std::string, std::string>;

// Parses release-file text.  Blank lines and '#' comments are skipped; any
// other line without "key=" fails the whole text with "Line %d: %s".  Values
// are unquoted with UnquoteLiteral; a value that is not a literal reads as "".
utils::Expected<OsReleaseFile> ParseOsRelease(std::string_view text);

// Reads and parses the file at `path` (logs "Unable to load file: %s" when
// it cannot be opened).
utils::Expected<OsReleaseFile> LoadOsReleaseFile(const std::string& path);

// The release file of this device, or an empty map (logged) when it cannot
// be loaded.
OsReleaseFile getOsReleaseDetails();

// Decodes a quoted literal the way the firmware's tools write them:
// "double quoted" with backslash escapes (\a \b \f \n \r \t \v \\ \" \xHH,
// \OOO, \uHHHH, \UHHHHHHHH), `back quoted` taken literally (carriage
// returns dropped), or a single 'c' character.  nullopt when `s` is not
// exactly one such literal.
std::optional<std::string> UnquoteLiteral(std::string_view s);

}  // namespace sys
