#pragma once
// Which settings carry secrets, and the form log lines show them in.
#include <nlohmann/json.hpp>
#include <string_view>

namespace msg {

inline constexpr std::string_view kMasked = "******";

// A setting is secret when its key (any letter case) contains "pass",
// "psk", "secret" or "token", or ends in "key".
bool IsSecretKey(std::string_view key);

// A copy of `v` in which every member with a secret name, at any depth,
// has its value (unless that is an object or a list) replaced by kMasked.
nlohmann::json MaskSecrets(const nlohmann::json& v);

}  // namespace msg
