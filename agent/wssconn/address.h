#pragma once
// Where a client dials: the server address (a ws:// or wss:// URL, or the
// Unix-socket form "wss://unix:///path/to/x.sock/request/path") and the
// HTTP proxy the environment names for it.
#include <functional>
#include <optional>
#include <string>

#include "utils/error.h"

namespace wssconn {

struct DialTarget {
  bool tls = true;
  std::string unixSocket;  // set: dial this socket instead of host:port
  std::string host;        // the Host header's name (the socket path for a Unix socket)
  std::string port;        // TCP only
  std::string target;      // request path and query, at least "/"
  std::string HostPort() const;
};

utils::Expected<DialTarget> ParseAddress(const std::string& addr);

struct Proxy {
  bool tls = false;  // https:// proxy: TLS to the proxy itself
  std::string host, port;
  // From the URL's user information, percent-decoded; `auth` says whether
  // it had any (then Proxy-Authorization is Basic "user:password").
  bool auth = false;
  std::string user, password;
};

using Getenv = std::function<const char*(const char*)>;

// The proxy for a TCP target as curl and Go choose it: HTTPS_PROXY/
// https_proxy for wss, HTTP_PROXY/http_proxy for ws (an http:// or https://
// URL, http:// when it has no scheme), none for hosts NO_PROXY/no_proxy
// lists and never for localhost or loopback addresses.  NO_PROXY entries:
// "*" (every host), "example.com" (it and its subdomains), ".example.com"
// or "*.example.com" (its subdomains only), IP addresses and CIDR ranges,
// each name or address optionally with ":port".
utils::Expected<std::optional<Proxy>> ProxyFor(const DialTarget& t, const Getenv& getenv);

// The first non-empty of HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy.
std::string ProxySetting(const Getenv& getenv);

}  // namespace wssconn
