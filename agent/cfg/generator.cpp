#include "cfg/generator.h"

#include "msg/secrets.h"
#include "syslogger/syslogger.h"
#include "utils/format.h"

namespace cfg {

bool isPrivate(std::string_view section, std::string_view key) {
  const std::string name = std::string(section) + "/" + std::string(key);
  for (auto p : privateList) {
    if (p == name) return true;
  }
  return false;
}

GeneratedLines Generate(const ConfigMap& config) {
  syslogger::Infof("Generating data from map (size=%d)", config.size());
  GeneratedLines out;
  for (const auto& [section, keys] : config) {
    for (const auto& [key, value] : keys) {
      const std::string line = utils::Sprintf("%s/%s=%s\n", section, key, value);
      syslogger::Infof("Generating line: %s",
                       msg::IsSecretKey(key) ? utils::Sprintf("%s/%s=%s\n", section, key, msg::kMasked) : line);
      (isPrivate(section, key) ? out.privateLines : out.publicLines) += line;
    }
  }
  return out;
}

}  // namespace cfg
