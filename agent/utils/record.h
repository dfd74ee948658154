#pragma once
// Records on the wire.  A map's keys are written in ascending order, but a
// record (a fixed set of named fields) keeps its declared field order.  A
// record is kept as a JSON object that also carries its field order under
// a key no real field can have; the JSON writer and the formatter honour
// it, and it never reaches the wire.
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace utils {

// The hidden key holding a record's field order.
inline const std::string kRecordOrderKey{"\0record", 7};

// A record with these fields, in this order.
inline nlohmann::json Record(std::initializer_list<std::pair<std::string, nlohmann::json>> fields) {
  nlohmann::json r = nlohmann::json::object();
  nlohmann::json order = nlohmann::json::array();
  for (const auto& [name, value] : fields) {
    r[name] = value;
    order.push_back(name);
  }
  r[kRecordOrderKey] = std::move(order);
  return r;
}

// The field order of a record, or nullptr for any other value.
inline const nlohmann::json* RecordOrder(const nlohmann::json& v) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(kRecordOrderKey);
  return it == v.end() || !it->is_array() ? nullptr : &*it;
}

// The same value with every record marker removed (plain JSON for tests
// and for code that compares values).
inline nlohmann::json Plain(const nlohmann::json& v) {
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(Plain(e));
    return out;
  }
  if (!v.is_object()) return v;
  nlohmann::json out = nlohmann::json::object();
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it.key() != kRecordOrderKey) out[it.key()] = Plain(it.value());
  return out;
}

}  // namespace utils
