#pragma once
// The byte stream under a client: a TCP or Unix-socket connection, through
// an HTTP proxy when one is given, with TLS when the address asks for it,
// after a completed WebSocket opening handshake.  Its own I/O task serves
// every operation, so reads and writes may come from different tasks.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "utils/error.h"
#include "utils/tls.h"
#include "wssconn/address.h"

namespace wssconn {

struct ReadFailure {
  enum Kind { EndOfInput, ClosedByUs, TimedOut, Other } kind = Other;
  std::string text;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The next bytes from the server (blocks; one reader at a time).
  virtual std::expected<std::string, ReadFailure> ReadSome() = 0;
  // Writes all of `bytes`; past `limit` the connection is shut.
  virtual utils::Status Write(std::string bytes, std::chrono::steady_clock::duration limit) = 0;
  // A read still waiting `fromNow` later fails and shuts the connection.
  virtual void SetReadDeadline(std::chrono::steady_clock::duration fromNow) = 0;
  // Shuts the connection; a waiting read ends with "use of closed network connection".
  virtual void Close() = 0;
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

struct DialLimits {
  std::chrono::steady_clock::duration dial = std::chrono::seconds(20);
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(20);
};

utils::Expected<std::unique_ptr<Transport>> Dial(const DialTarget& target, const std::optional<Proxy>& proxy,
                                                 const utils::TlsConfig& tls, DialLimits limits);

}  // namespace wssconn
