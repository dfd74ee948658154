#include "conn/conn.h"

#include <map>
#include <thread>

#include "api/agentInfo.h"
#include "conn/pacing.h"
#include "conn/session.h"
#include "conn/url.h"
#include "conn/watchdog.h"
#include "msg/json.h"
#include "msg/secrets.h"
#include "syslogger/syslogger.h"
#include "utils/devpath.h"
#include "utils/idleTrim.h"
#include "utils/ownfile.h"
#include "utils/process.h"
#include "utils/select.h"
#include "utils/strconv.h"
#include "utils/thread.h"

namespace conn {
namespace {

constexpr size_t maxMessageSize = 4096;
// A dial takes three round trips (TCP, TLS, the WebSocket upgrade).  On a
// cellular uplink with a 3 s round trip and 10 % loss most dials lose a
// packet, each loss costing a retransmission timeout of about three round
// trips that doubles when the same packet is lost again: the limit covers
// one packet lost three times in a row (resent after 9, 27 and 63 s) and
// one loss more.
constexpr auto handshakeTimeout = std::chrono::seconds(90);
constexpr auto periodicLogDelay = std::chrono::hours(1);

// Rate limit of repeated connection-failure lines, keyed by the unformatted
// text.
LogLimiter cacheLogLimit(periodicLogDelay);

bool timeToLog(const std::string& text) { return cacheLogLimit.TimeToLog(text); }

// "Mon Jan  2 15:04:05 MST 2006"
std::string Now() { return utils::LocalTime("%a %b %e %H:%M:%S %Z %Y"); }

// Touches a marker file; only its modification time matters.  The marker
// lives in a world-writable directory: a link planted at its name is replaced,
// never written through.
utils::Status Touch(const char* devicePath) {
  std::string path = utils::DevicePath(devicePath);
  auto replaced = utils::TouchOwnFile(path, 0666);
  if (!replaced) return std::unexpected(replaced.error());
  if (!replaced->empty()) syslogger::Warningf("Replaced %s found at %s", *replaced, path);
  return {};
}

}  // namespace

namespace {

// The log text of a message from its wire text, whose data starts at
// `dataAt`: the wire text with the data's secrets masked in passing.
std::string LoggableWire(const msg::DeviceMessage& m, const std::string& wire, std::size_t dataAt) {
  const std::string_view w(wire);
  if (auto data = msg::MaskJsonText(w.substr(dataAt, w.size() - 1 - dataAt))) {
    std::string out;
    out.reserve(dataAt + data->size() + 1);
    out.append(w.substr(0, dataAt));
    out += *data;
    out += '}';
    return out;
  }
  msg::DeviceMessage copy = m;  // not reached: the writer's own text is JSON
  copy.Data = msg::MaskSecrets(copy.Data);
  return copy.ToJson();
}

// What goes on the wire, and what the log shows of it.
std::pair<std::string, std::string> WireAndLog(const Outgoing& v) {
  if (auto* m = std::get_if<msg::DeviceMessage>(&v)) {
    std::size_t dataAt = 0;
    std::string wire = m->ToJson(dataAt);
    std::string log = LoggableWire(*m, wire, dataAt);
    return {std::move(wire), std::move(log)};
  }
  std::string wire = std::get<msg::ClientConnect>(v).ToJson();
  return {wire, wire};
}

}  // namespace

std::string LoggableJson(const msg::DeviceMessage& m) {
  std::size_t dataAt = 0;
  std::string wire = m.ToJson(dataAt);
  return LoggableWire(m, wire, dataAt);
}

std::string LoggableJson(const Outgoing& v) { return WireAndLog(v).second; }

Conn::Conn(std::string addr, utils::TlsConfig tlsConfig, int timeoutSeconds)
    : AfterConnect(utils::NewNotifier()),
      AfterDisconnect(utils::NewNotifier()),
      addr_(std::move(addr)),
      tlsConfig_(std::move(tlsConfig)),
      timeout_(timeoutSeconds),
      clockCheck_(std::make_unique<ClockCheck>([](const std::vector<std::string>& argv) { return utils::Run(argv); })),
      watchdog_(std::make_unique<Watchdog>([this] { return RMDUEnabled.load(); },
                                           [this] {
                                             std::lock_guard lk(mu_);
                                             return ws_ ? ws_->RemoteAddr() : std::string();
                                           })) {}

Conn::~Conn() = default;

std::unique_ptr<Conn> NewConnection(const std::string& addr, const utils::TlsConfig& tlsConfig, int timeoutSeconds) {
  return std::make_unique<Conn>(addr, tlsConfig, timeoutSeconds);
}

void Conn::Start() {
  for (;;) {
    std::optional<std::string> cmd;
    bool closed = false, retry = false;
    {
      utils::Select sel;
      sel.OnRecv(CloudConnect, [&](std::optional<std::string> c) {
        closed = !c;
        cmd = std::move(c);
      });
      // A connect loop that found no task to run on is started again from
      // here, a second later, while commands are still served.
      sel.OnRecv(loopStartWake_, [] {});
      if (loopStartFailed_) sel.Deadline(std::chrono::steady_clock::now() + loopStartPause, [&] { retry = true; });
      sel.Wait();
    }
    if (closed) {
      utils::StopSignal never;
      never.Wait();  // the queue is never closed in the agent
    }
    if (!cmd) {
      if (retry && loopStartFailed_.exchange(false) && cloudConnectEnabled_) startConnectLoop();
      continue;
    }
    syslogger::Debug("Connect info is :", *cmd);
    syslogger::Notice("WEBCONN:Connect info is :", *cmd);
    if (*cmd == CreateCloudConnection) {
      cloudConnectEnabled_ = true;
      syslogger::Info("Initiating the webSocket connection");
      syslogger::Notice("WEBCONN:Initiating the webSocket connection");
      // The loop runs on a task of its own so that a "disconnect" is served
      // while it retries; at most one loop runs.
      startConnectLoop();
    } else if (*cmd == DisconnectCloudConnection) {
      std::shared_ptr<utils::StopSignal> stop;
      bool dialling;
      {
        // Under loopMu_ so that a retrying connect loop either sees the flag
        // cleared or has published the stop signal this takes, and reports
        // no failure after this point.
        std::lock_guard loop(loopMu_);
        cloudConnectEnabled_ = false;
        dialling = connectLoopRunning_ || loopStartFailed_.exchange(false);
        std::lock_guard lk(mu_);
        stop = std::move(disconnect_);
        disconnect_.reset();
      }
      std::monostate wake;
      retryWake_->TrySend(wake);
      if (stop) {
        stop->Stop();
        syslogger::Info("Disconnected Write Pump");
        syslogger::Notice("WSSCONN:Disconnected Write Pump");
      }
      // A session that is up reports "disconnected" from its write task; a
      // connect loop that was still dialling has no session to do it.
      if (dialling) ConnectionState("disconnected");
    }
    watchdog_->ResetMiss();
  }
}

void Conn::startConnectLoop() {
  {
    std::lock_guard lk(loopMu_);
    if (connectLoopRunning_) return;
    connectLoopRunning_ = true;
  }
  try {
    utils::Thread("conn-connect", [this] { createConnection(); }).Detach();
  } catch (const std::system_error& e) {
    // No task to be had: the attempt fails like a dial that failed, and the
    // command loop tries again shortly. The loop never runs in place: the
    // command loop must go on serving a "disconnect", and the read task of
    // a lost session must end.
    std::string reason = std::string("cannot start task conn-connect: ") + e.what();
    syslogger::Error("Failed to start the connect loop: ", e.what());
    {
      std::lock_guard lk(loopMu_);
      connectLoopRunning_ = false;
      if (!cloudConnectEnabled_) return;
      ConnectionState("failed");
    }
    recordDcReason(reason);
    loopStartFailed_ = true;
    std::monostate wake;
    loopStartWake_->TrySend(wake);
  }
}

// Runs as the one connect loop; clears connectLoopRunning_ when it ends.
void Conn::createConnection() {
  clockCheck_->NewLoop();
  clockCheck_->RunIfDue();
  syslogger::Info("Creating Connection");
  syslogger::Notice("WEBCONN:Creating Connection");
  syslogger::Notice(RMDUEnabled ? "Creating connection with RMDU Enabled" : "Creating connection with RMDU Disabled");
  retryWake_->TryRecv();  // a wake meant for an earlier loop
  for (;;) {
    std::shared_ptr<utils::StopSignal> stop;
    for (;;) {
      // A "disconnect" while retrying ends the wish for a session.
      stop = std::make_shared<utils::StopSignal>();
      {
        std::lock_guard loop(loopMu_);
        if (!cloudConnectEnabled_) {
          connectLoopRunning_ = false;
          return;
        }
        std::lock_guard lk(mu_);
        disconnect_ = stop;
      }
      clockCheck_->RunIfDue();  // again before later dials while the year is off
      auto r = connect();
      if (r) break;
      if (!attemptFailed(r.error().message)) return;
    }
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(mu_);
      s = ws_;
      if (stop->Stopped()) ws_.reset();
    }
    if (stop->Stopped()) {
      // A "disconnect" came while this attempt was dialling.
      s->CloseNow();
      std::lock_guard lk(loopMu_);
      connectLoopRunning_ = false;
      return;
    }
    // Reported before the tasks start, so a "disconnected" of theirs is never
    // overtaken by it.
    ConnectionState("connected");
    SessionTicket ticket{++sessions_, stop, utils::MakeChan<msg::ClientConnect>(0)};
    try {
      utils::Thread("conn-write", [this, s, ticket] { writePump(s, ticket); }).Detach();
    } catch (const std::system_error& e) {
      // Nothing runs for this session yet: it is dropped and dialled again.
      syslogger::Error("Failed to start the session's tasks: ", e.what());
      if (takeStopSignal(stop)) stop->Stop();
      s->CloseNow();
      {
        std::lock_guard lk(mu_);
        if (ws_ == s) ws_.reset();
      }
      if (!attemptFailed(e.what())) return;
      continue;
    }
    {
      // From here a loss of this session may start the next loop.
      std::lock_guard lk(loopMu_);
      connectLoopRunning_ = false;
    }
    syslogger::Notice("Successfully Connected to remote management");
    try {
      utils::Thread("conn-read", [this, s, stop] { readPump(s, stop); }).Detach();
    } catch (const std::system_error& e) {
      // The write task is up: the session is closed and its loss handled
      // here, as its read task would (which re-dials at once).
      syslogger::Error("Failed to start the session's tasks: ", e.what());
      s->CloseNow();
      readPump(s, stop);
      return;
    }
    AfterConnect->Notify(ticket);
    return;
  }
}

// After a failed attempt: reports it and waits to retry (true), or ends the
// loop (false) when a "disconnect" came meanwhile, which has been reported
// already: a switched-off session is never shown as failing.
bool Conn::attemptFailed(const std::string& reason) {
  {
    std::lock_guard loop(loopMu_);
    if (!cloudConnectEnabled_) {
      syslogger::Info("Connect loop ended: cloud connect disabled");
      connectLoopRunning_ = false;
      return false;
    }
    if (timeToLog("FAILED to Create Connection ")) syslogger::Error("FAILED to Create Connection ", reason);
    ConnectionState("failed");
  }
  recordDcReason(reason);
  retryWake_->RecvFor(ReconnectPause());
  return true;
}

utils::Status Conn::connect() {
  auto url = ParseWsUrl(addr_);
  if (!url) {
    if (timeToLog("FAILED to connect to server: %v")) syslogger::Errorf("FAILED to connect to server: %v", url.error());
    return std::unexpected(url.error());
  }
  if (timeToLog("Intiating connection to %s")) syslogger::Noticef("Intiating connection to %s", url->HostPort());
  SessionHooks hooks;
  hooks.timeout = timeout_;
  hooks.readLimit = maxMessageSize;
  hooks.onPing = [this](const std::string&) { onPing(); };
  hooks.onPong = [this](const std::string&) { onPong(); };
  auto s = Dial(*url, tlsConfig_, handshakeTimeout, std::move(hooks));
  if (!s) {
    if (timeToLog("FAILED to connect to server: %v")) syslogger::Errorf("FAILED to connect to server: %v", s.error());
    return std::unexpected(s.error());
  }
  syslogger::Notice("WSSCONN:Connection Response recevied Successfully");
  syslogger::Debug("Connection response: ", (*s)->HandshakeResponse());
  std::lock_guard lk(mu_);
  ws_ = *s;
  return {};
}

void Conn::onPing() {
  if (auto r = Touch("/tmp/pingPongRx"); !r) syslogger::Errorf("Failed to create file for ping pong traffic: %v", r.error());
  watchdog_->OnPing();
}

void Conn::onPong() {
  if (auto r = Touch("/tmp/pingPongRx"); !r) syslogger::Errorf("Failed to create file for ping pong traffic: %v", r.error());
  syslogger::Debug("Handling Pong response from gateway");
  syslogger::Notice("WSSCONN:Handling Pong response from gateway");
}

bool Conn::takeStopSignal(const std::shared_ptr<utils::StopSignal>& mine) {
  std::lock_guard lk(mu_);
  if (!disconnect_ || disconnect_ != mine) return false;
  disconnect_.reset();
  return true;
}

void Conn::readPump(std::shared_ptr<Session> s, std::shared_ptr<utils::StopSignal> stop) {
  std::string err;
  for (;;) {
    auto data = s->Read();
    if (!data) {
      syslogger::Warningf("Error in ReadMessage(): %s", data.error());
      err = data.error().message;
      break;
    }
    msg::DeviceMessage partial;
    auto m = msg::DeviceMessage::FromJson(*data, partial);
    if (!m) {
      // a SetConfiguration carries secrets
      syslogger::Warningf("JSON message parse error: %s", msg::LoggableTextForm(partial));
      err = m.error().message;
      break;
    }
    syslogger::Noticef("WSSCONN:message in readJson is %s", LoggableJson(*m));
    Receive->Send(std::move(*m));
    if (auto r = Touch("/tmp/trafficRx"); !r) syslogger::Errorf("Failed to create file for received traffic: %v", r.error());
  }
  syslogger::Warningf("Error during read: %s", err);
  syslogger::Noticef("WSSCONN:Error during read: %s", err);
  recordDcReason(err);
  if (takeStopSignal(stop)) {
    AfterDisconnect->Notify();
    stop->Stop();
    syslogger::Debug("Disconnected Write Pump");
    syslogger::Notice("WSSCONN:Disconnected Write Pump");
  }
  bool current;
  {
    std::lock_guard lk(mu_);
    current = ws_ == s;
    if (current) ws_.reset();
  }
  // Only the loss of the current session re-opens it; a session replaced
  // meanwhile by a new "connect" has nothing to re-open.
  if (current && cloudConnectEnabled_) startConnectLoop();
}

void Conn::writePump(std::shared_ptr<Session> s, SessionTicket ticket) {
  const auto& stop = ticket.stop;
  bool leave = false;
  auto write = [&](std::string json) {
    json += '\n';
    if (auto r = s->Write(json); !r) {
      syslogger::Error(r.error());
      recordDcReason(r.error().message);
      leave = true;
    }
    utils::WorkDone();  // the heap is trimmed once the agent has been quiet a while
  };
  auto onStop = [&] {
    syslogger::Notice("Disconnecting the WebSocket connection");
    ConnectionState("disconnected");
    leave = true;
  };
  // The registration is the first text of every session.
  {
    utils::Select sel;
    sel.OnRecv(ticket.registration, [&](std::optional<msg::ClientConnect> c) {
      if (!c) return;
      auto [wire, log] = WireAndLog(Outgoing(std::move(*c)));
      syslogger::Noticef("WSSCONN:Writing message %s", log);
      write(std::move(wire));
    });
    sel.OnRecv(stop->C(), onStop);
    sel.Wait();
  }
  while (!leave) {
    utils::Select sel;
    sel.OnRecv(Send, [&](std::optional<Outgoing> v) {
      if (!v) return;
      auto [wire, log] = WireAndLog(*v);
      syslogger::Noticef("WSSCONN:Writing message %s", log);
      write(std::move(wire));
    });
    sel.OnRecv(stop->C(), onStop);
    sel.Wait();
  }
  s->CloseNow();
}

bool Conn::SendOnSession(Outgoing v) {
  std::shared_ptr<utils::StopSignal> stop;
  {
    std::lock_guard lk(mu_);
    if (!ws_) return false;
    stop = disconnect_;
  }
  if (!stop) return false;
  bool sent = false;
  utils::Select sel;
  sel.OnSend(Send, std::move(v), [&](bool ok) { sent = ok; });
  sel.OnRecv(stop->C(), [] {});
  sel.Wait();
  return sent;
}

bool Conn::SendRegistration(msg::ClientConnect c, const SessionTicket& session) {
  if (!session.stop || !session.registration) return false;
  bool sent = false;
  utils::Select sel;
  sel.OnSend(session.registration, std::move(c), [&](bool ok) { sent = ok; });
  sel.OnRecv(session.stop->C(), [] {});
  sel.Wait();
  return sent;
}

void Conn::EndPingWatchdog() { watchdog_->End(); }
int Conn::PingCount() const { return watchdog_->PingCount(); }

void Conn::recordDcReason(const std::string& reason) {
  std::lock_guard lk(mu_);
  dcReason_ = DcReason{Now(), reason};
}

DcReason Conn::LastDisconnect() const {
  std::lock_guard lk(mu_);
  return dcReason_;
}

void Conn::ConnectionState(const std::string& state, const std::optional<std::string>& activation) {
  std::lock_guard lk(stateMu_);
  nlohmann::json texts = nlohmann::json::array({state});
  if (activation) texts.push_back(*activation);
  syslogger::Debug("Got the state as: ", texts);
  if (connectionMap_["state"] != state) {
    connectionMap_["state"] = state;
    api::UpdateConnectionInfo(connectionMap_);
  }
  if (activation) {
    activationMap_["status"] = *activation;
    activationMap_["key"] = "";
    (void)api::UpdateActivationInfo(activationMap_);
  }
}

}  // namespace conn
