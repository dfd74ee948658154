#pragma once
// The TLS connection to the bridge's administration port: a task that dials
// (again after every loss), a reader that hands each received chunk (at most
// 1024 bytes, a fresh copy) to whoever waits for data, and writes on the
// current connection.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/chan.h"
#include "utils/error.h"

namespace connection {

using Chunk = std::string;
using Callback = std::function<void()>;

class Connector {
 public:
  virtual ~Connector() = default;
  // Remembers the callback (started as a task on every established
  // connection) and starts the connection task; returns at once.
  virtual void Dial(Callback callBack) = 0;
  // Closes the current connection; the connection task then connects again.
  virtual void ReDial() = 0;
  // The received-data queue of the current connection.  It is closed when
  // that connection's reader ends (the connection broke, or StopDial), so a
  // caller waiting for a response learns of the break; the next connection
  // gets a fresh queue.
  virtual utils::ChanPtr<Chunk> ReadData() = 0;
  // Ends the connection for good and waits for its tasks.
  virtual void StopDial() = 0;
  // Writes on the current connection.
  virtual utils::Status WriteData(std::string_view data) = 0;
};

std::unique_ptr<Connector> InitializeDial(const std::string& hostIpPort);

}  // namespace connection
