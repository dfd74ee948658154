#include "conn/url.h"

#include <algorithm>
#include <cctype>

namespace conn {

std::string WsUrl::HostPort() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

utils::Expected<WsUrl> ParseWsUrl(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return utils::Fail("malformed ws or wss URL");
  std::string scheme = url.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  WsUrl u;
  if (scheme == "wss") u.tls = true;
  else if (scheme == "ws") u.tls = false;
  else return utils::Fail("malformed ws or wss URL");
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (u.target.empty() || u.target[0] == '?') u.target = "/" + u.target;
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return utils::Fail("missing ']' in host");
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    u.host = authority.substr(0, colon);
    u.port = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  if (u.host.empty()) return utils::Fail("malformed ws or wss URL");
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  return u;
}

}  // namespace conn
