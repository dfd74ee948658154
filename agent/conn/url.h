#pragma once
// The parts of a ws:// or wss:// address the connection needs.
#include <cstdint>
#include <string>

#include "utils/error.h"

namespace conn {

struct WsUrl {
  bool tls = true;
  std::string host;    // without brackets for IPv6
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, at least "/"
  std::string HostPort() const;
};

utils::Expected<WsUrl> ParseWsUrl(const std::string& url);

// The usual text of a received WebSocket close:
// "websocket: close 1000 (normal): reason".
std::string CloseText(uint16_t code, const std::string& reason);

// A stream endpoint's URL: `endpoint` with the client and stream ids as
// query values, percent-encoded (a plain id is unchanged).
std::string StreamUrl(const std::string& endpoint, const std::string& clientId, const std::string& streamId);

// Checks that `raw` parses as a URL reference; the error reads
// `parse "<url>": <reason>` (control characters, a missing scheme, a bad
// port, an unclosed IPv6 bracket, a bad host character or escape, ...).
utils::Status ValidateUrl(const std::string& raw);

}  // namespace conn
