#pragma once
// The agent's one long-lived session with the manager: opened on "connect",
// kept up (pings answered, silence detected by the read deadline), re-dialled
// every 10 s after a failure and at once after a loss, closed on
// "disconnect".  Received messages go to Receive; values put on Send are
// written as JSON texts.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "msg/message.h"
#include "utils/chan.h"
#include "utils/notifier.h"
#include "utils/tls.h"

namespace conn {

inline const std::string CreateCloudConnection = "connect";
inline const std::string DisconnectCloudConnection = "disconnect";

// What may be put on Send.
using Outgoing = std::variant<msg::DeviceMessage, msg::ClientConnect>;

// The last lost or failed session.
struct DcReason {
  std::string TimestampDisconnect;
  std::string ReasonForDisconnect;
};

class ClockCheck;
class Session;
class Watchdog;

// One session as its registration sees it: published (inside the std::any)
// on AfterConnect after every connect and handed back to SendRegistration,
// so a registration is only ever written on, or waits for, the session it
// was made for.
struct SessionTicket {
  uint64_t serial = 0;  // sessions are numbered from 1 in the order they connect
  std::shared_ptr<utils::StopSignal> stop;
  utils::ChanPtr<msg::ClientConnect> registration;  // taken by the session's write task only
};

class Conn {
 public:
  Conn(std::string addr, utils::TlsConfig tlsConfig, int timeoutSeconds);
  ~Conn();

  // The command loop: serves CloudConnect for the life of the process.
  [[noreturn]] void Start();

  // Outgoing values; a put waits until the write task of a session takes it.
  const utils::ChanPtr<Outgoing> Send = utils::MakeChan<Outgoing>(0);
  // Received messages, up to 256 waiting.
  const utils::ChanPtr<msg::DeviceMessage> Receive = utils::MakeChan<msg::DeviceMessage>(256);
  // Commands "connect" and "disconnect".
  const utils::ChanPtr<std::string> CloudConnect = utils::MakeChan<std::string>(1);
  // Published after every connect and after every lost session.
  const std::unique_ptr<utils::Notifier> AfterConnect;
  const std::unique_ptr<utils::Notifier> AfterDisconnect;

  // Selects the ping watchdog period (60 s when set, else 20 s).
  std::atomic<bool> RMDUEnabled{false};

  // Reports the connection state (and, when given, the activation status)
  // to the agent info file.
  void ConnectionState(const std::string& state, const std::optional<std::string>& activation = std::nullopt);

  DcReason LastDisconnect() const;

  // Puts a value on Send while a session is up; gives up (false) when none
  // is up or the session ends before the value was taken.
  bool SendOnSession(Outgoing v);

  // Hands the registration to the write task of `session`, which writes it
  // before any other value of the session; gives up (false) when that
  // session has ended.
  bool SendRegistration(msg::ClientConnect c, const SessionTicket& session);

  // Ends the running ping watchdog, if any; never waits for one that ended.
  void EndPingWatchdog();
  int PingCount() const;

 private:
  void createConnection();
  bool attemptFailed(const std::string& reason);
  utils::Status connect();
  void readPump(std::shared_ptr<Session> s, std::shared_ptr<utils::StopSignal> stop);
  void writePump(std::shared_ptr<Session> s, SessionTicket ticket);
  void onPing();
  void onPong();
  void recordDcReason(const std::string& reason);
  void startConnectLoop();
  bool takeStopSignal(const std::shared_ptr<utils::StopSignal>& mine);

  const std::string addr_;
  const utils::TlsConfig tlsConfig_;
  const std::chrono::seconds timeout_;
  std::unique_ptr<ClockCheck> clockCheck_;  // used by the connect loop only

  std::atomic<bool> cloudConnectEnabled_{false};
  std::mutex loopMu_;
  bool connectLoopRunning_ = false;  // under loopMu_
  // Wakes a connect loop waiting to retry, so a "disconnect" ends it promptly.
  utils::ChanPtr<std::monostate> retryWake_ = utils::MakeChan<std::monostate>(1);
  // Set when no task could be had for the connect loop; the command loop
  // (woken by loopStartWake_) starts it again after loopStartPause.
  static constexpr std::chrono::seconds loopStartPause{1};
  std::atomic<bool> loopStartFailed_{false};
  utils::ChanPtr<std::monostate> loopStartWake_ = utils::MakeChan<std::monostate>(1);

  mutable std::mutex mu_;
  std::shared_ptr<utils::StopSignal> disconnect_;  // the current session's stop signal
  std::shared_ptr<Session> ws_;
  DcReason dcReason_;
  std::map<std::string, std::string> connectionMap_, activationMap_;
  std::mutex stateMu_;

  uint64_t sessions_ = 0;  // sessions connected so far; used by the connect loop only

  std::unique_ptr<Watchdog> watchdog_;
};

std::unique_ptr<Conn> NewConnection(const std::string& addr, const utils::TlsConfig& tlsConfig, int timeoutSeconds);

// The log texts of a message with secrets masked (the web password).
std::string LoggableJson(const Outgoing& v);
std::string LoggableJson(const msg::DeviceMessage& m);

}  // namespace conn
