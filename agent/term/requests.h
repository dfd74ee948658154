#pragma once
// The data of the terminal requests and the streams endpoint address.
#include <cstdint>
#include <string>

#include "msg/message.h"
#include "utils/error.h"

namespace term {

// "streamId" as text; the error is the request's own "... - streamId is not
// a string" text, given the verb ("Unable parse" or "Failed to parse").
utils::Expected<std::string> StreamId(const msg::Data& data, const std::string& verb);

// A window dimension ("columns" or "rows"): a JSON number taken as a whole
// number (132.0 and 132.7 are 132) that fits a terminal size.
utils::Expected<uint16_t> Dimension(const msg::Data& data, const std::string& key);

// The stream's URL: the endpoint with clientId and streamId percent-encoded
// as query values.
std::string StreamUrl(const std::string& endpoint, const std::string& clientId, const std::string& streamId);

}  // namespace term
