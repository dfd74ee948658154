// The stream client's server address as the manager names it, and the proxy
// the environment chooses for it.  Input: the address, then (after a NUL)
// the proxy environment as "NAME=value;...".
#include <arpa/inet.h>

#include <cctype>
#include <map>
#include <string>

#include "fuzz/fuzz.h"
#include "wssconn/address.h"

namespace {

using Env = std::map<std::string, std::string>;

wssconn::Getenv Lookup(const Env& vars) {
  return [&vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

std::string PercentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c))
      out.push_back(static_cast<char>(c));
    else
      out += {'%', hex[c >> 4], hex[c & 15]};
  }
  return out;
}

// Whether the target goes direct with only NO_PROXY=`noProxy` and a proxy set.
bool Direct(wssconn::DialTarget t, const std::string& host, const std::string& noProxy) {
  t.host = host;
  const Env vars = {{"HTTPS_PROXY", "proxy:1"}, {"HTTP_PROXY", "proxy:1"}, {"NO_PROXY", noProxy}};
  auto p = wssconn::ProxyFor(t, Lookup(vars));
  if (!p) fuzz::Fail("a plain proxy setting refused: " + p.error().message);
  return !*p;
}

bool IsIp(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// NO_PROXY as curl and Go read it: "d" covers d and its subdomains, ".d" and
// "*.d" only the subdomains, "*" every host.
void CheckNoProxy(const wssconn::DialTarget& t) {
  const std::string& d = t.host;
  if (d.find_first_of(",/ \t[]:*%") != std::string::npos || d.front() == '.' || d.back() == '.' || IsIp(d)) return;
  const std::string sub = "x." + d;
  if (!Direct(t, sub, "*")) fuzz::Fail("\"*\" does not cover every host");
  if (!Direct(t, d, d) || !Direct(t, sub, d)) fuzz::Fail("a bare name does not cover itself and its subdomains");
  for (const std::string& entry : {"." + d, "*." + d}) {
    if (!Direct(t, sub, entry)) fuzz::Fail(entry + " does not cover a subdomain");
    if (Direct(t, d, entry) && !Direct(t, d, "")) fuzz::Fail(entry + " covers the domain itself");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  const auto nul = in.find('\0');
  const std::string addr(in.substr(0, nul));
  const std::string env = nul == std::string_view::npos ? "" : std::string(in.substr(nul + 1));

  // User information of a proxy URL reaches Basic authentication decoded.
  {
    const std::string user = addr.substr(0, addr.size() / 2), password = addr.substr(addr.size() / 2);
    const Env vars = {{"HTTPS_PROXY", "https://" + PercentEncode(user) + ":" + PercentEncode(password) + "@proxy"}};
    auto p = wssconn::ProxyFor(wssconn::DialTarget{true, "", "mgr.example", "443", "/"}, Lookup(vars));
    if (!p || !*p || !(*p)->tls || !(*p)->auth || (*p)->user != user || (*p)->password != password)
      fuzz::Fail("percent-encoded proxy credentials do not decode back");
  }

  auto t = wssconn::ParseAddress(addr);
  if (!t) return 0;
  if (t->target.empty() || t->target[0] != '/') fuzz::Fail("request path does not start with /");
  if (!t->unixSocket.empty() && (!t->unixSocket.ends_with("sock") || t->unixSocket.find("sock") + 4 != t->unixSocket.size()))
    fuzz::Fail("socket path holds \"sock\" other than at its end");
  (void)t->HostPort();

  if (t->unixSocket.empty() && addr.find('#') == std::string::npos) {
    // A stream id that says "unix" changes nothing but the query.
    const std::string suffix =
        (addr.find('?') == std::string::npos ? "?streamId=" : "&streamId=") + std::string("unix");
    auto u = wssconn::ParseAddress(addr + suffix);
    if (!u || !u->unixSocket.empty() || u->tls != t->tls || u->host != t->host || u->port != t->port ||
        u->target != t->target + suffix)
      fuzz::Fail("\"unix\" in the query changed how the address is read");
    CheckNoProxy(*t);
  }

  Env vars;
  for (std::size_t at = 0; at <= env.size();) {
    std::size_t end = env.find(';', at);
    if (end == std::string::npos) end = env.size();
    const std::string entry = env.substr(at, end - at);
    if (auto eq = entry.find('='); eq != std::string::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    at = end + 1;
  }
  const wssconn::Getenv getenv = Lookup(vars);
  auto p = wssconn::ProxyFor(*t, getenv);
  if (p && *p && (!t->unixSocket.empty() || (*p)->host.empty())) fuzz::Fail("proxy for a Unix socket or without a host");
  (void)wssconn::ProxySetting(getenv);
  return 0;
}
