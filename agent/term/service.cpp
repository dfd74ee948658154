#include "term/service.h"

#include <cstdlib>
#include <map>

#include "msg/secrets.h"
#include "syslogger/syslogger.h"
#include "term/requests.h"
#include "term/terminal.h"
#include "utils/devpath.h"
#include "utils/select.h"
#include "utils/thread.h"
#include "wssconn/wssconn.h"

namespace term {
namespace {

using namespace std::chrono_literals;
using msg::MessageType;

constexpr uint16_t initialRows = 40;
constexpr uint16_t initialColumns = 128;
constexpr size_t readSize = 256;
constexpr auto keepaliveInterval = 15s;
// How long a kill waits for the shell's last output to reach the stream.
constexpr auto drainLimit = 5s;

// One stream: its client, its terminal and the tasks that serve it.
struct session {
  std::string id;
  uint64_t serial = 0;  // tells a re-opened id from the session a late watcher means
  std::shared_ptr<wssconn::Client> client;
  std::shared_ptr<Terminal> term;
  utils::Thread connectTask;  // runs the client's read pump for the stream's life
  std::vector<utils::Thread> transfer;
  std::shared_ptr<utils::StopSignal> outboundDone;  // set once transferring
  // Ended by the loop: the watcher then has nothing to report.
  std::shared_ptr<utils::StopSignal> killed = std::make_shared<utils::StopSignal>();
};

struct Kill {
  std::string id;
  uint64_t serial = 0;  // 0: whatever session has the id
};

class service final : public Service {
 public:
  service(std::string addr, std::string cert, bool insecure, sys::System& system, utils::ChanPtr<conn::Outgoing> send,
          Limits limits)
      : addr_(std::move(addr)), cert_(std::move(cert)), insecure_(insecure), system_(system), send_(std::move(send)),
        limits_(limits) {
    answerer_ = utils::Thread("term-answers", [this] {
      while (auto m = answers_->Recv()) send_->Send(conn::Outgoing(std::move(*m)));
    });
    loop_ = utils::Thread("term-events", [this] { eventLoop(); });
  }

  void CloseSession(msg::DeviceMessage request) override { closeEvent_->Send(std::move(request)); }
  void KillAllSessions() override { killAllEvent_->Send(std::monostate{}); }
  void OpenSession(msg::DeviceMessage request) override { openEvent_->Send(std::move(request)); }
  void SetTerminalSize(msg::DeviceMessage request) override { resizeEvent_->Send(std::move(request)); }
  void StartSession(msg::DeviceMessage request) override { startEvent_->Send(std::move(request)); }

 private:
  [[noreturn]] void eventLoop() {
    for (;;) {
      utils::Select sel;
      sel.OnRecv(openEvent_, [this](std::optional<msg::DeviceMessage> r) { open(*r); });
      sel.OnRecv(startEvent_, [this](std::optional<msg::DeviceMessage> r) { start(*r); });
      sel.OnRecv(closeEvent_, [this](std::optional<msg::DeviceMessage> r) { close(*r); });
      sel.OnRecv(resizeEvent_, [this](std::optional<msg::DeviceMessage> r) { resize(*r); });
      sel.OnRecv(killEvent_, [this](std::optional<Kill> k) { (void)kill(*k); });
      sel.OnRecv(killAllEvent_, [this] { killAll(); });
      sel.Wait();
    }
  }

  void answer(msg::DeviceMessage m) { answers_->Send(std::move(m)); }

  void succeed(const msg::DeviceMessage& req, MessageType type) { answer(msg::NewResponse(req, type, nullptr)); }

  void fail(const msg::DeviceMessage& req, MessageType type, const std::string& message, msg::Data data = msg::Data::object()) {
    syslogger::Error(message);
    data["message"] = message;
    answer(msg::NewError(req, type, std::move(data)));
  }

  // ------------------------------------------------------------ requests

  void open(const msg::DeviceMessage& req) {
    syslogger::Infof("Received OpenRshSession message: %v", msg::LoggableTextForm(req));
    auto failed = [&](const std::string& cause) {
      fail(req, MessageType::OpenRshSessionResponse, utils::Sprintf("Failed to open remote shell session: %v", cause));
    };
    auto id = StreamId(req.Data, "Unable parse");
    if (!id) return failed(id.error().message);
    if (sessions_.contains(*id)) return failed(utils::Sprintf("Stream id already used - %s", *id));
    syslogger::Debugf("Preparing to create remote shell session: %s", *id);
    auto s = std::make_unique<session>();
    s->id = *id;
    s->serial = ++serials_;
    if (auto st = connect(*s, system_.GetSerialNumber()); !st) {
      syslogger::Error(st.error().message);
      return failed(st.error().message);
    }
    auto t = NewTerminal({utils::DevicePath("/bin/login"), "-p", "-h", "support", "-f", "root"}, {"TERM=xterm"},
                         initialRows, initialColumns);
    if (!t) {
      s->client->Disconnect();
      s->connectTask.Join();
      return failed(utils::Sprintf("Unable to open terminal: %v", t.error()));
    }
    s->term = std::move(*t);
    sessions_.emplace(*id, std::move(s));
    syslogger::Debugf("Remote shell session %s was created successfully", *id);
    succeed(req, MessageType::OpenRshSessionResponse);
  }

  void start(const msg::DeviceMessage& req) {
    syslogger::Infof("Received StartRshTransfer message: %v", msg::LoggableTextForm(req));
    auto failed = [&](const std::string& cause) {
      fail(req, MessageType::StartRshTransferResponse, utils::Sprintf("Failed to start remote shell transfer: %v", cause));
    };
    auto id = StreamId(req.Data, "Unable parse");
    if (!id) return failed(id.error().message);
    auto it = sessions_.find(*id);
    if (it == sessions_.end()) return failed(utils::Sprintf("Unknown stream id - %s", *id));
    // One pair of pumps per stream: a second set would split its bytes.
    if (it->second->outboundDone) return failed(utils::Sprintf("Remote shell transfer already started - %s", *id));
    if (auto st = startTransfer(*it->second); !st) {
      syslogger::Error(st.error().message);
      (void)kill(Kill{*id, 0});
      return failed(st.error().message);
    }
    syslogger::Debugf("Remote shell transfer %s was started successfully", *id);
    succeed(req, MessageType::StartRshTransferResponse);
  }

  void close(const msg::DeviceMessage& req) {
    syslogger::Infof("Received CloseRshSession message: %v", msg::LoggableTextForm(req));
    auto id = StreamId(req.Data, "Failed to parse");
    if (!id)
      return fail(req, MessageType::CloseRshSessionResponse,
                  utils::Sprintf("Failed to close remote shell session: %v", id.error()));
    (void)kill(Kill{*id, 0});
    syslogger::Debugf("Remote shell session %s was closed successfully", *id);
    succeed(req, MessageType::CloseRshSessionResponse);
  }

  void resize(const msg::DeviceMessage& req) {
    syslogger::Infof("Received SetTerminalSize message: %v", msg::LoggableTextForm(req));
    std::string streamId;
    auto failed = [&](const std::string& cause) {
      fail(req, MessageType::SetTerminalSizeResponse,
           utils::Sprintf("Failed to set terminal size on session %s: %v", streamId, cause),
           msg::Data{{"streamId", streamId}});
    };
    auto id = StreamId(req.Data, "Failed to parse");
    if (!id) return failed(id.error().message);
    streamId = *id;
    auto columns = Dimension(req.Data, "columns");
    if (!columns) return failed(columns.error().message);
    auto rows = Dimension(req.Data, "rows");
    if (!rows) return failed(rows.error().message);
    auto it = sessions_.find(*id);
    if (it == sessions_.end()) return failed(utils::Sprintf("No session with id %s", *id));
    if (auto st = it->second->term->SetSize(*columns, *rows); !st) return failed(st.error().message);
    syslogger::Debugf("Terminal size was set successfully on stream session %s", *id);
    succeed(req, MessageType::SetTerminalSizeResponse);
  }

  // ------------------------------------------------------------ sessions

  utils::Status connect(session& s, const std::string& deviceId) {
    std::string url = StreamUrl(addr_, deviceId, s.id);
    syslogger::Infof("Initiating connection to %s", url);
    auto c = wssconn::NewClientConn(url, cert_, insecure_, false, false);
    if (!c) {
      syslogger::Errorf("Failed to create /streams client: %v", c.error());
      return std::unexpected(c.error());
    }
    s.client = std::move(*c);
    auto reports = utils::MakeChan<utils::Status>(2);
    auto task = utils::StartThread("term-stream", [client = s.client, reports] {
      auto st = client->Connect([reports](wssconn::ConnectionState state) {
        if (state == wssconn::ConnectionState::Connected) {
          utils::Status ok;
          reports->TrySend(ok);
        }
      });
      utils::Status end = st ? utils::Status(utils::Fail("stream closed")) : st;
      reports->TrySend(end);
    });
    if (!task) {
      syslogger::Errorf("Failed to connect to /streams endpoint: %v", task.error());
      return std::unexpected(task.error());
    }
    s.connectTask = std::move(*task);
    auto first = reports->Recv();
    if (!first || !*first) {
      std::string e = first ? first->error().message : "stream closed";
      syslogger::Errorf("Failed to connect to /streams endpoint: %v", e);
      s.connectTask.Join();
      return utils::Fail(e);
    }
    s.client->StartKeepalive(keepaliveInterval);
    syslogger::Notice("/streams connected successfully.");
    return {};
  }

  // Starts the stream's pumps and their watcher. A pump that cannot be
  // started fails the transfer; the caller then ends the session, which
  // stops the pumps already running.
  utils::Status startTransfer(session& s) {
    auto inDone = std::make_shared<utils::StopSignal>();
    auto outDone = std::make_shared<utils::StopSignal>();
    auto ended = std::make_shared<utils::StopSignal>();
    s.outboundDone = outDone;
    auto client = s.client;
    auto term = s.term;
    auto inactivity = limits_.inactivity;
    auto start = [&](const char* name, auto fn) -> utils::Status {
      auto t = utils::StartThread(name, std::move(fn));
      if (!t) return std::unexpected(t.error());
      s.transfer.push_back(std::move(*t));
      return {};
    };
    auto st = start("term-in", [client, term, inDone, inactivity] {
      wsToTermPump(*client, *term, inactivity);
      inDone->Stop();
    });
    if (st) {
      st = start("term-out", [client, term, outDone] {
        termToWsPump(*client, *term);
        outDone->Stop();
      });
      // No output left to drain when ending the session.
      if (!st) outDone->Stop();
    }
    if (st) {
      st = start("term-wait", [term, ended] {
        (void)term->Wait();
        ended->Stop();
      });
    }
    if (st) {
      st = start("term-watch", [this, inDone, outDone, ended, killed = s.killed, k = Kill{s.id, s.serial}] {
        utils::Select sel;
        sel.OnRecv(inDone->C(), [] {});
        sel.OnRecv(outDone->C(), [] {});
        sel.OnRecv(ended->C(), [] {});
        sel.OnRecv(killed->C(), [] {});
        sel.Wait();
        utils::Select report;
        report.OnSend(killEvent_, k);
        report.OnRecv(killed->C(), [] {});
        report.Wait();
      });
    }
    return st;
  }

  static void wsToTermPump(wssconn::Client& client, Terminal& term, std::chrono::steady_clock::duration limit) {
    auto rx = client.Receive();
    for (bool running = true; running;) {
      utils::Select sel;
      sel.OnRecv(rx, [&](std::optional<wssconn::Bytes> m) {
        if (!m) {
          running = false;
          return;
        }
        if (auto n = term.Write(*m); !n) {
          syslogger::Debugf("Stopping writing to terminal: %v", n.error());
          running = false;
        }
      });
      sel.Timeout(limit, [&] {
        syslogger::Error("Session timed out due to inactivity.");
        running = false;
      });
      sel.Wait();
    }
  }

  static void termToWsPump(wssconn::Client& client, Terminal& term) {
    for (;;) {
      // A fresh buffer for every read: Send keeps the bytes it is given.
      std::string buf(readSize, '\0');
      auto n = term.Read(buf.data(), buf.size());
      if (n && *n > 0) {
        buf.resize(*n);
        if (!client.Send(std::move(buf))) return;
      }
      if (!n) return;
    }
  }

  // Ends a session: its processes first, then (once their last output has
  // gone out) the stream, then the terminal.
  utils::Status kill(const Kill& k) {
    syslogger::Debugf("Killing session with stream id: %s", k.id);
    auto it = sessions_.find(k.id);
    if (it == sessions_.end() || (k.serial != 0 && it->second->serial != k.serial)) {
      syslogger::Warningf("Unknown stream id: %s", k.id);
      return utils::Fail(utils::Sprintf("Unknown stream id: %s", k.id));
    }
    std::shared_ptr<session> s = std::move(it->second);
    sessions_.erase(it);
    s->killed->Stop();
    s->term->Terminate();
    if (s->outboundDone) s->outboundDone->WaitFor(drainLimit);
    s->client->Disconnect();
    (void)s->term->Close();
    // The stream's tasks end on their own now; join them off the loop, or
    // on it when no task is left for that.
    auto reap = [s] {
      s->connectTask.Join();
      for (auto& t : s->transfer) t.Join();
    };
    if (auto st = utils::StartDetached("term-reap", reap); !st) {
      syslogger::Errorf("Joining the tasks of session %s here: %v", k.id, st.error());
      reap();
    }
    return {};
  }

  void killAll() {
    syslogger::Debug("Killing all sessions...");
    std::vector<std::string> ids;
    for (auto& [id, _] : sessions_) ids.push_back(id);
    for (auto& id : ids) (void)kill(Kill{id, 0});
  }

  const std::string addr_, cert_;
  const bool insecure_;
  sys::System& system_;
  const utils::ChanPtr<conn::Outgoing> send_;
  const Limits limits_;

  std::map<std::string, std::shared_ptr<session>> sessions_;  // the event loop's alone
  uint64_t serials_ = 0;

  const utils::ChanPtr<msg::DeviceMessage> openEvent_ = utils::MakeChan<msg::DeviceMessage>(0);
  const utils::ChanPtr<msg::DeviceMessage> startEvent_ = utils::MakeChan<msg::DeviceMessage>(0);
  const utils::ChanPtr<msg::DeviceMessage> closeEvent_ = utils::MakeChan<msg::DeviceMessage>(0);
  const utils::ChanPtr<msg::DeviceMessage> resizeEvent_ = utils::MakeChan<msg::DeviceMessage>(0);
  const utils::ChanPtr<Kill> killEvent_ = utils::MakeChan<Kill>(0);
  const utils::ChanPtr<std::monostate> killAllEvent_ = utils::MakeChan<std::monostate>(0);
  // Answers leave through a task of their own, so the loop never waits for
  // the manager session (whose loss it must be able to handle).
  const utils::ChanPtr<msg::DeviceMessage> answers_ = utils::MakeChan<msg::DeviceMessage>(256);
  utils::Thread answerer_, loop_;
};

}  // namespace

std::unique_ptr<Service> NewService(std::string addr, std::string cert, bool insecure, sys::System& system,
                                    utils::ChanPtr<conn::Outgoing> send, Limits limits) {
  return std::make_unique<service>(std::move(addr), std::move(cert), insecure, system, std::move(send), limits);
}

Limits LimitsFromEnvironment() {
  Limits l;
  if (const char* ms = std::getenv("TERM_INACTIVITY_MS"); ms != nullptr && *ms != '\0') {
    char* end = nullptr;
    long long v = std::strtoll(ms, &end, 10);
    if (*end == '\0' && v > 0) l.inactivity = std::chrono::milliseconds(v);
  }
  return l;
}

}  // namespace term
