#include "conn/url.h"

#include <algorithm>
#include <cctype>

#include "utils/format.h"

namespace conn {

std::string WsUrl::HostPort() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

std::string CloseText(uint16_t code, const std::string& reason) {
  static const std::pair<uint16_t, const char*> names[] = {
      {1000, "normal"},          {1001, "going away"},           {1002, "protocol error"},
      {1003, "unsupported data"}, {1005, "no status"},            {1006, "abnormal closure"},
      {1007, "invalid payload data"}, {1008, "policy violation"}, {1009, "message too big"},
      {1010, "mandatory extension missing"}, {1011, "internal server error"}, {1015, "TLS handshake error"}};
  std::string s = "websocket: close " + std::to_string(code);
  for (auto& [c, n] : names)
    if (c == code) s += std::string(" (") + n + ")";
  if (!reason.empty()) s += ": " + reason;
  return s;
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

namespace {

enum class Part { Host, Zone, UserPassword, Path, Fragment };

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int Unhex(char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10); }

// Characters a host (or zone) may hold unescaped.
bool HostChar(unsigned char c) {
  if (std::isalnum(c) || c >= 0x80) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) != std::string_view::npos;
}

utils::Status Unescape(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
        return utils::Fail("invalid URL escape " + utils::Quote(s.substr(i, 3)));
      std::string_view esc = s.substr(i, 3);
      int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
      if (part == Part::Host && Unhex(s[i + 1]) < 8 && esc != "%25") return utils::Fail("invalid URL escape " + utils::Quote(esc));
      if (part == Part::Zone && esc != "%25" && v != ' ' && (v >= 0x80 || !HostChar(static_cast<unsigned char>(v))))
        return utils::Fail("invalid URL escape " + utils::Quote(esc));
      i += 3;
      continue;
    }
    if ((part == Part::Host || part == Part::Zone) && !HostChar(static_cast<unsigned char>(s[i])))
      return utils::Fail("invalid character " + utils::Quote(s.substr(i, 1)) + " in host name");
    ++i;
  }
  return {};
}

bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

utils::Status CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return utils::Fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) return utils::Fail("invalid port " + utils::Quote(colonPort) + " after host");
    if (auto zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      if (auto r = Unescape(host.substr(0, zone), Part::Host); !r) return r;
      if (auto r = Unescape(host.substr(zone, close - zone), Part::Zone); !r) return r;
      return Unescape(host.substr(close), Part::Host);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) return utils::Fail("invalid port " + utils::Quote(colonPort) + " after host");
  }
  return Unescape(host, Part::Host);
}

utils::Status CheckAuthority(std::string_view authority) {
  auto at = authority.rfind('@');
  if (auto r = CheckHost(at == std::string_view::npos ? authority : authority.substr(at + 1)); !r) return r;
  if (at == std::string_view::npos) return {};
  std::string_view user = authority.substr(0, at);
  for (unsigned char c : user) {
    if (!std::isalnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos)
      return utils::Fail("net/url: invalid userinfo");
  }
  auto colon = user.find(':');
  if (auto r = Unescape(user.substr(0, colon), Part::UserPassword); !r) return r;
  if (colon != std::string_view::npos) return Unescape(user.substr(colon + 1), Part::UserPassword);
  return {};
}

// The reason `raw` (without its fragment) does not parse, if any.
utils::Status CheckReference(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return utils::Fail("net/url: invalid control character in URL");
  std::string_view rest = raw;
  bool hasScheme = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return utils::Fail("missing protocol scheme");
      hasScheme = true;
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!(rest.size() > 0 && rest.back() == '?' && rest.find('?') == rest.size() - 1)) rest = rest.substr(0, rest.find('?'));
  else rest.remove_suffix(1);
  if (rest.empty() || rest[0] != '/') {
    if (hasScheme) return {};  // opaque
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return utils::Fail("first path segment in URL cannot contain colon");
  }
  if ((hasScheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (auto r = CheckAuthority(authority.substr(0, slash)); !r) return r;
  }
  return Unescape(rest, Part::Path);
}

}  // namespace

utils::Status ValidateUrl(const std::string& raw) {
  std::string_view all = raw;
  auto hash = all.find('#');
  std::string_view ref = all.substr(0, hash);
  if (auto r = CheckReference(ref); !r) return utils::Fail("parse " + utils::Quote(ref) + ": " + r.error().message);
  if (hash != std::string_view::npos) {
    if (auto r = Unescape(all.substr(hash + 1), Part::Fragment); !r)
      return utils::Fail("parse " + utils::Quote(all) + ": " + r.error().message);
  }
  return {};
}

namespace {

std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string StreamUrl(const std::string& endpoint, const std::string& clientId, const std::string& streamId) {
  return endpoint + "?clientId=" + queryEscape(clientId) + "&streamId=" + queryEscape(streamId);
}

}  // namespace conn
