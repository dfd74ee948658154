#include "wssconn/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "conn/url.h"

namespace wssconn {
namespace {

std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + sep.size()) out.push_back(s.substr(from, at - from));
  out.push_back(s.substr(from));
  return out;
}

// Pieces that each end after an occurrence of `sep`, then the rest.
std::vector<std::string> SplitAfter(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + sep.size())
    out.push_back(s.substr(from, at + sep.size() - from));
  out.push_back(s.substr(from));
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const char* Env(const Getenv& getenv, const char* upper, const char* lower) {
  const char* v = getenv(upper);
  if (v == nullptr || *v == '\0') v = getenv(lower);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

struct Ip {
  int family = 0;
  unsigned char bytes[16] = {};
};

std::optional<Ip> ParseIp(const std::string& s) {
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) ip.family = AF_INET;
  else if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) ip.family = AF_INET6;
  else return std::nullopt;
  return ip;
}

bool IsLoopback(const std::string& host) {
  if (Lower(host) == "localhost") return true;
  auto ip = ParseIp(host);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const unsigned char v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->bytes, v6loop, 16) == 0;
}

bool InCidr(const Ip& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  auto net = ParseIp(cidr.substr(0, slash));
  if (!net || net->family != ip.family) return false;
  // The prefix length: decimal digits, at most the address's bits.
  const int maxBits = net->family == AF_INET ? 32 : 128;
  const std::string prefix = cidr.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string::npos) return false;
  const int bits = std::stoi(prefix);
  if (bits > maxBits) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((ip.bytes[i / 8] & mask) != (net->bytes[i / 8] & mask)) return false;
  }
  return true;
}

// NO_PROXY matching: "*", host names (with their subdomains), ".suffix" and
// "*.suffix" (subdomains only), IP addresses and CIDR ranges, each
// optionally with ":port".
bool Bypassed(const std::string& noProxy, const std::string& rawHost, const std::string& port) {
  std::string host = Lower(rawHost);
  auto ip = ParseIp(host);
  for (std::string entry : Split(noProxy, ",")) {
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    entry = Lower(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && InCidr(*ip, entry)) return true;
      continue;
    }
    std::string entryPort;
    if (!entry.empty() && entry[0] == '[') {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entryPort = entry.substr(entry.find(':') + 1);
      entry.resize(entry.find(':'));
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (auto eip = ParseIp(entry)) {
      if (ip && eip->family == ip->family && std::memcmp(eip->bytes, ip->bytes, 16) == 0) return true;
      continue;
    }
    // "*.d" and ".d" name d's subdomains; a bare "d" names d as well.
    if (entry.starts_with("*.")) entry.erase(0, 1);
    const bool subdomainsOnly = entry[0] == '.';
    const std::string suffix = subdomainsOnly ? entry : "." + entry;
    if (suffix.size() < 2) continue;
    if ((!subdomainsOnly && host == entry) || (host.size() > suffix.size() && host.ends_with(suffix))) return true;
  }
  return false;
}

// "scheme://unix://...", "scheme://unix/..." or "scheme://unix": the host
// part alone says so, never a "unix" further on (in a stream id, say).
bool UnixSocketForm(const std::string& addr) {
  auto sep = addr.find("://");
  if (sep == std::string::npos) return false;
  std::string_view rest = std::string_view(addr).substr(sep + 3);
  if (rest.size() < 4 || Lower(std::string(rest.substr(0, 4))) != "unix") return false;
  rest.remove_prefix(4);
  return rest.empty() || rest[0] == '/' || rest.starts_with("://");
}

// A proxy URL for error texts: the password, if any, as "xxxxx".
std::string Redacted(const std::string& url) {
  const auto sep = url.find("://");
  const size_t from = sep == std::string::npos ? 0 : sep + 3;
  const auto end = url.find_first_of("/?#", from);
  const auto at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < from) return url;
  const auto colon = url.find(':', from);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

utils::Expected<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0)
      return utils::Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
    i += 2;
  }
  return out;
}

}  // namespace

std::string DialTarget::HostPort() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

utils::Expected<DialTarget> ParseAddress(const std::string& addr) {
  if (UnixSocketForm(addr)) {
    auto pieces = Split(addr, "://");
    if (pieces.size() != 3) return utils::Fail("Error parsing address (" + addr + ")");
    auto path = SplitAfter(pieces[2], "sock");
    if (path.size() != 2) return utils::Fail("Error parsing address (" + addr + ")");
    DialTarget t;
    std::string scheme = Lower(pieces[0]);
    if (scheme != "wss" && scheme != "ws") return utils::Fail("malformed ws or wss URL");
    t.tls = scheme == "wss";
    t.unixSocket = path[0];
    t.host = path[0];
    t.target = path[1].empty() || path[1][0] != '/' ? "/" + path[1] : path[1];
    return t;
  }
  auto u = conn::ParseWsUrl(addr);
  if (!u) return std::unexpected(u.error());
  return DialTarget{u->tls, "", u->host, u->port, u->target};
}

utils::Expected<std::optional<Proxy>> ProxyFor(const DialTarget& t, const Getenv& getenv) {
  if (!t.unixSocket.empty() || IsLoopback(t.host)) return std::nullopt;
  const char* found = t.tls ? Env(getenv, "HTTPS_PROXY", "https_proxy") : Env(getenv, "HTTP_PROXY", "http_proxy");
  if (found == nullptr) return std::nullopt;
  const std::string setting = found;
  const std::string shown = Redacted(setting);
  if (const char* no = Env(getenv, "NO_PROXY", "no_proxy"); no != nullptr && Bypassed(no, t.host, t.port))
    return std::nullopt;
  std::string s = setting;
  auto sep = s.find("://");
  std::string scheme = sep == std::string::npos ? "http" : Lower(s.substr(0, sep));
  if (sep != std::string::npos) s = s.substr(sep + 3);
  if (scheme != "http" && scheme != "https")
    return utils::Fail("invalid proxy URL " + shown + ": unsupported scheme " + scheme);
  s = s.substr(0, s.find_first_of("/?#"));
  Proxy p;
  p.tls = scheme == "https";
  if (auto at = s.rfind('@'); at != std::string::npos) {
    const std::string userinfo = s.substr(0, at);
    const auto colon = userinfo.find(':');
    auto user = PercentDecode(std::string_view(userinfo).substr(0, colon));
    auto password = PercentDecode(colon == std::string::npos ? "" : std::string_view(userinfo).substr(colon + 1));
    if (!user) return utils::Fail("invalid proxy URL " + shown + ": " + user.error().message);
    if (!password) return utils::Fail("invalid proxy URL " + shown + ": invalid URL escape in the password");
    p.auth = true;
    p.user = std::move(*user);
    p.password = std::move(*password);
    s = s.substr(at + 1);
  }
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos) return utils::Fail("invalid proxy URL " + shown);
    p.host = s.substr(1, close - 1);
    if (close + 1 < s.size() && s[close + 1] == ':') p.port = s.substr(close + 2);
  } else if (auto colon = s.rfind(':'); colon != std::string::npos) {
    p.host = s.substr(0, colon);
    p.port = s.substr(colon + 1);
  } else {
    p.host = s;
  }
  if (p.host.empty()) return utils::Fail("invalid proxy URL " + shown);
  if (p.port.empty()) p.port = p.tls ? "443" : "80";
  return p;
}

std::string ProxySetting(const Getenv& getenv) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    if (const char* v = getenv(name); v != nullptr && *v != '\0') return v;
  return "";
}

}  // namespace wssconn
