#pragma once
// One WebSocket session with the manager, over TLS or plain TCP.  Reads and
// writes are asynchronous operations on the session's own I/O task; Read
// and Write are blocking wrappers for the connection's read and write tasks
// (one of each at a time).  Errors read like the platform's usual texts
// ("read tcp a->b: i/o timeout", "websocket: close 1000 (normal)").
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "conn/url.h"
#include "utils/error.h"
#include "utils/tls.h"

namespace conn {

struct SessionHooks {
  std::chrono::seconds timeout{0};           // read deadline; 0: none
  size_t readLimit = 4096;                   // largest incoming message
  // What the stream masks and encrypts in one go: a message that fits
  // goes out as one TLS record and one socket write instead of two.
  size_t writeBuffer = 4096;
  std::string threadName = "conn-io";        // of the session's I/O task
  // Both run on the I/O task after the read deadline was moved; a ping's
  // pong is queued by the session itself.
  std::function<void(const std::string&)> onPing;
  std::function<void(const std::string&)> onPong;
};

class Session {
 public:
  virtual ~Session() = default;
  // Next data message (text or binary).
  virtual utils::Expected<std::string> Read() = 0;
  // One text message.
  virtual utils::Status Write(const std::string& text) = 0;

  // A data message and the kind of frame it came in.
  struct Frame {
    std::string data;
    bool binary = false;
  };
  virtual utils::Expected<Frame> ReadFrame() = 0;
  // One binary message.
  virtual utils::Status WriteBinary(const std::string& data) = 0;
  // One binary message, queued behind those not yet written: returns at
  // once unless the queue is full, then waits for room.  Fails with the
  // failure of an earlier write, after which nothing more is written; a
  // blocking write waits for everything queued before it.
  virtual utils::Status QueueBinary(std::string data) { return WriteBinary(data); }
  // When a message last went out whole (written to the socket); the epoch
  // of the steady clock before the first.
  virtual std::chrono::steady_clock::time_point LastWritten() const { return {}; }
  // Moves the read deadline to now + timeout.
  virtual void ExtendReadDeadline() = 0;
  // Closes the network connection at once, with no close message.
  virtual void CloseNow() = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string HandshakeResponse() const = 0;
};

// Dials `url` within `handshakeLimit` (TCP, TLS and the WebSocket opening
// handshake together).
utils::Expected<std::shared_ptr<Session>> Dial(const WsUrl& url, const utils::TlsConfig& tls,
                                               std::chrono::seconds handshakeLimit, SessionHooks hooks);

}  // namespace conn
