#pragma once
// Remote terminal sessions: for each stream the manager opens, a WebSocket
// to its streams endpoint and a login shell on a pseudo-terminal, with
// bytes copied both ways once the transfer is started.  One event loop owns
// the session table; the operations only hand their request to it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "conn/conn.h"
#include "msg/message.h"
#include "sys/system.h"
#include "term/terminal.h"
#include "utils/chan.h"
#include "wssconn/wssconn.h"

namespace term {

class Service {
 public:
  virtual ~Service() = default;
  virtual void CloseSession(msg::DeviceMessage request) = 0;
  virtual void KillAllSessions() = 0;
  virtual void OpenSession(msg::DeviceMessage request) = 0;
  virtual void SetTerminalSize(msg::DeviceMessage request) = 0;
  virtual void StartSession(msg::DeviceMessage request) = 0;
};

struct Limits {
  // A transferring stream with no message from the manager this long is ended.
  std::chrono::steady_clock::duration inactivity = std::chrono::seconds(300);
};

// Where a session's stream client and terminal come from; empty: the real
// ones (a WebSocket client of the URL, /bin/login on a new terminal).
struct Makers {
  std::function<utils::Expected<std::unique_ptr<wssconn::Client>>(const std::string& url)> client;
  std::function<utils::Expected<std::unique_ptr<Terminal>>()> terminal;
};

// `addr`: the streams endpoint; `cert`: trusted roots (PEM).
std::unique_ptr<Service> NewService(std::string addr, std::string cert, bool insecure, sys::System& system,
                                    utils::ChanPtr<conn::Outgoing> send, Limits limits = {}, Makers makers = {});

// The inactivity limit for the agent: 300 s, or the milliseconds in
// TERM_INACTIVITY_MS when set (a test seam like DEVICE_ROOT, not an option).
Limits LimitsFromEnvironment();

}  // namespace term
