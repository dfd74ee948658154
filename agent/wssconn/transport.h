#pragma once
// The byte stream under a client: a TCP or Unix-socket connection, through
// an HTTP proxy when one is given, with TLS when the address asks for it,
// after a completed WebSocket opening handshake.  Its own I/O task serves
// every operation, so reads and writes may come from different tasks, and
// runs the timers and writes of the work that lives on it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conn/lookup.h"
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
  // On the I/O task (from a callback below) it shuts at once.
  virtual void Close() = 0;

  // For work served on the I/O task itself instead of a task of its own
  // (the client's writer and keep-alive).  Callbacks run on the I/O task and
  // must not wait: there they use these forms, not Write.
  //
  // Write without waiting: the bytes go out after every write queued before
  // (by either form); `done` gets Write's result.
  virtual void WriteAsync(std::string bytes, std::chrono::steady_clock::duration limit,
                          std::function<void(utils::Status)> done) = 0;
  // Runs `fn` on the I/O task.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs fn(true) on the I/O task at `when`, or fn(false) as soon as the
  // connection is shut (so that a shut connection keeps no timer waiting).
  virtual void At(std::chrono::steady_clock::time_point when, std::function<void(bool)> fn) = 0;
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

// The addresses of a host name (numeric texts), or why there are none.
// May block: a lookup runs on a task of its own, and a dial that reaches
// its limit does not wait for it.
using conn::Lookup;

// The lookup every dial of the agent makes (utils::LookUpHost).
utils::Expected<std::vector<std::string>> SystemLookup(const std::string& host);

struct DialLimits {
  // One limit for the name lookup, the TCP (or Unix-socket) connect, the
  // proxy's CONNECT, TLS and the opening handshake together: over a
  // cellular uplink with a 3 s round trip and 10 % loss a dial may lose one
  // packet three times in a row (resent after 9, 27 and 63 s) and one more.
  std::chrono::steady_clock::duration limit = std::chrono::seconds(90);
  Lookup lookup = SystemLookup;
};

// Host-name lookups running now, shared with the manager session's and the
// file streams' dials (conn/lookup.h).
using conn::LookupsRunning;
using conn::maxLookups;

utils::Expected<std::unique_ptr<Transport>> Dial(const DialTarget& target, const std::optional<Proxy>& proxy,
                                                 const utils::TlsConfig& tls, DialLimits limits);

}  // namespace wssconn
