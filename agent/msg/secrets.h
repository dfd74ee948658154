#pragma once
// Which settings carry secrets, and the form log lines show them in.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "msg/message.h"

namespace msg {

inline constexpr std::string_view kMasked = "******";

// A setting is secret when its key (any letter case) contains "pass",
// "psk", "secret" or "token", or ends in "key".
bool IsSecretKey(std::string_view key);

// `text` (VPN bridge command lines, one per line or comma-separated) with
// the value of every password parameter shown as kMasked.  Read as the
// bridge's command tool reads a line: words split at spaces outside double
// quotes, a parameter "/NAME:value" or "/NAME=value" (also with "-" for
// "/"), its name in any letter case and abbreviated to any unique prefix,
// so "/p:x" and "/PASSWORD=x" are passwords as much as "/PASSWORD:x".  A
// parameter is secret when its name is a prefix of "password" or a secret
// setting key; "/PASSWORD value" masks the next word too.  All else stays
// as it was.
std::string MaskCommandPasswords(std::string_view text);

// A copy of `v` in which every member with a secret name, at any depth,
// has its value (unless that is an object or a list) replaced by kMasked,
// and every other text has its command passwords masked.
nlohmann::json MaskSecrets(const nlohmann::json& v);

// WriteJson(MaskSecrets(v)) from WriteJson(v) alone, without reading the
// text into values and writing them again: members and strings are masked
// in passing, everything else is copied.  None when `json` is no JSON text
// (a text in another layout than WriteJson's is masked all the same, but
// may differ from WriteJson's layout of the result).
std::optional<std::string> MaskJsonText(std::string_view json);

// The text form of a message for the log, its data masked as above.
std::string LoggableTextForm(const DeviceMessage& m);

}  // namespace msg
