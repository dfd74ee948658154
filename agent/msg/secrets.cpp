#include "msg/secrets.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace msg {

bool IsSecretKey(std::string_view key) {
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word : {"pass", "psk", "secret", "token"})
    if (k.find(word) != std::string::npos) return true;
  return k.ends_with("key");
}

nlohmann::json MaskSecrets(const nlohmann::json& v) {
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(MaskSecrets(e));
    return out;
  }
  if (!v.is_object()) return v;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : v.items()) {
    if (value.is_structured()) out[name] = MaskSecrets(value);
    else out[name] = IsSecretKey(name) ? nlohmann::json(kMasked) : value;
  }
  return out;
}

}  // namespace msg
