// The stream client's server address as the manager names it, and the proxy
// the environment chooses for it.  Input: the address, then (after a NUL)
// the proxy environment as "NAME=value;...".
#include <map>
#include <string>

#include "fuzz/fuzz.h"
#include "wssconn/address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  const auto nul = in.find('\0');
  const std::string addr(in.substr(0, nul));
  const std::string env = nul == std::string_view::npos ? "" : std::string(in.substr(nul + 1));
  auto t = wssconn::ParseAddress(addr);
  if (!t) return 0;
  if (t->target.empty() || t->target[0] != '/') fuzz::Fail("request path does not start with /");
  if (!t->unixSocket.empty() && (!t->unixSocket.ends_with("sock") || t->unixSocket.find("sock") + 4 != t->unixSocket.size()))
    fuzz::Fail("socket path holds \"sock\" other than at its end");
  (void)t->HostPort();
  std::map<std::string, std::string> vars;
  for (std::size_t at = 0; at <= env.size();) {
    std::size_t end = env.find(';', at);
    if (end == std::string::npos) end = env.size();
    const std::string entry = env.substr(at, end - at);
    if (auto eq = entry.find('='); eq != std::string::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    at = end + 1;
  }
  const wssconn::Getenv getenv = [&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  auto p = wssconn::ProxyFor(*t, getenv);
  if (p && *p && (!t->unixSocket.empty() || (*p)->host.empty())) fuzz::Fail("proxy for a Unix socket or without a host");
  (void)wssconn::ProxySetting(getenv);
  return 0;
}
