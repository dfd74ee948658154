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
  std::string host, port;
  std::string userinfo;  // "user:password" as given, for Proxy-Authorization
};

using Getenv = std::function<const char*(const char*)>;

// The proxy for a TCP target the usual way: HTTPS_PROXY/https_proxy for
// wss, HTTP_PROXY/http_proxy for ws, none for hosts NO_PROXY/no_proxy lists
// (names, ".domain" suffixes, IP addresses or CIDR ranges, "*") and never
// for localhost or loopback addresses.
utils::Expected<std::optional<Proxy>> ProxyFor(const DialTarget& t, const Getenv& getenv);

// The first non-empty of HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy.
std::string ProxySetting(const Getenv& getenv);

}  // namespace wssconn
