#pragma once
// A client for one secure WebSocket session at a time: dial (TLS over TCP or
// a local Unix socket, through the environment's HTTP proxy), two bounded
// queues served by a read pump (on the task that calls Connect) and a write
// pump (on the connection's I/O task, with the keep-alive frames and pings),
// a connection state reported through a callback, idle keep-alive frames,
// optional pings, the closing handshake.  Payloads are opaque bytes: one
// Send is one frame.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "utils/chan.h"
#include "utils/error.h"

namespace wssconn {

enum class ConnectionState : int { Pending = 0, Connected = 1, Failed = 2, Closing = 3, Closed = 4 };
std::string String(ConnectionState s);

// Events whose last time is recorded.
enum class MessageType : int {
  connectionStarted = 1,
  pingReceived = 2,
  pongReceived = 3,
  pingSent = 4,
  pongSent = 5,
  messageReceived = 6,
  messageSent = 7,
};
std::string String(MessageType t);

using ConnectionCallback = std::function<void(ConnectionState)>;
using Bytes = std::string;

inline constexpr size_t channelSize = 256;
inline constexpr std::chrono::seconds pongWait{10};
inline constexpr std::chrono::seconds pingPeriod = pongWait * 9 / 10;
// Read deadline after each receive event and deadline of a pong answer: far
// beyond any live session's silence (a silent server shows through a failed
// write, its close or the consumer's own time-out), yet finite.
inline constexpr std::chrono::seconds writeWait = pingPeriod * 10000;  // 25 h
// The largest message (and frame) taken from the server; a larger one
// closes the session with status 1009 before its payload is buffered.  The
// terminal's peer sends keystrokes and pastes: far below this.
inline constexpr size_t maxMessageSize = 1 << 20;
inline constexpr uint16_t closeMessageTooBig = 1009;
// Received messages reach Receive() in pieces of at most this many bytes
// (in order, nothing between them): the queue holds at most 1 MiB.
inline constexpr size_t receiveChunk = 4096;

class Client {
 public:
  virtual ~Client() = default;
  virtual void Close() = 0;
  // Dials and runs the session; returns when it ends.
  virtual utils::Status Connect(ConnectionCallback callback) = 0;
  virtual void DisablePingPong() = 0;
  virtual void Disconnect() = 0;
  virtual void InhibitKeepalive() = 0;
  virtual bool IsClosed() const = 0;
  virtual bool IsConnected() const = 0;
  virtual std::map<MessageType, std::chrono::steady_clock::time_point> LastMessageInfo() const = 0;
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
  // Closed when the read pump ends.
  virtual utils::ChanPtr<Bytes> Receive() = 0;
  virtual void RegisterCallback(ConnectionCallback callback) = 0;
  virtual utils::Status Send(Bytes data) = 0;
  virtual void StartKeepalive(std::chrono::steady_clock::duration interval) = 0;
  virtual ConnectionState State() const = 0;
  virtual void StopKeepalive() = 0;
  virtual std::string String() const = 0;
  virtual utils::Expected<size_t> Write(Bytes data) = 0;
};

// `certInfo`: trusted roots (PEM).  Payloads go out as text frames when
// `isTextMessage`, else binary.
utils::Expected<std::unique_ptr<Client>> NewClientConn(const std::string& addr, const std::string& certInfo,
                                                       bool insecure, bool isTextMessage, bool exchangePingPong);

// The module's diagnostic log; discarded unless a sink is set.
void SetLogger(std::function<void(const std::string&)> sink);

}  // namespace wssconn
