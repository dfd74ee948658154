#include "schema/schema.h"

#include "avro/codec.h"
#include "schema/stream/stream.h"
#include "syslogger/syslogger.h"
#include "utils/format.h"

namespace schema {

utils::Status Initialize() {
  std::vector<std::string> names = stream::AssetNames();
  std::vector<std::string> texts;
  for (const auto& name : names) {
    auto text = stream::Asset(name);
    if (!text) return utils::Fail(utils::Sprintf("Unable to load Gateway schema: %s", text.error()));
    texts.push_back(std::move(*text));
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& n : names) list.push_back(n);
  syslogger::Infof("Loaded schema: %v", list);
  if (auto st = avro::Initialize(std::move(texts)); !st) {
    syslogger::Errorf("Error initializing schemas: %v", st.error());
    return st;
  }
  return {};
}

}  // namespace schema
