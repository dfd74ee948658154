#include "term/requests.h"

#include <cmath>

#include "conn/url.h"
#include "utils/format.h"

namespace term {

utils::Expected<std::string> StreamId(const msg::Data& data, const std::string& verb) {
  if (!data.is_object() || !data.contains("streamId") || !data["streamId"].is_string())
    return utils::Fail(verb + " request data - streamId is not a string");
  return data["streamId"].get<std::string>();
}

utils::Expected<uint16_t> Dimension(const msg::Data& data, const std::string& key) {
  auto bad = utils::Fail("Failed to parse request data - " + key + " is not an int");
  if (!data.is_object() || !data.contains(key) || !data[key].is_number()) return bad;
  double v = std::trunc(data[key].get<double>());
  if (!(v >= 0 && v <= 65535)) return bad;
  return static_cast<uint16_t>(v);
}


std::string StreamUrl(const std::string& endpoint, const std::string& clientId, const std::string& streamId) {
  return conn::StreamUrl(endpoint, clientId, streamId);
}

}  // namespace term
