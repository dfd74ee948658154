#include "term/service.h"

#include <atomic>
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
// How long a kill waits for the last output of a shell that has ended to
// reach the stream.
constexpr auto drainLimit = 5s;

// What a service task throws ends that task's own work (a request, a
// stream, a kill), never the agent.  `what` names the work in the log.
template <class F>
void Contained(const std::string& what, F&& fn) noexcept {
  std::string cause;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
    cause = "unknown exception";
  }
  try {
    syslogger::Errorf("%s ended by an exception: %s", what, cause);
  } catch (...) {
  }
}

// One stream: its client, its terminal and the tasks that serve it.
struct session {
  std::string id;
  uint64_t serial = 0;  // tells a re-opened id from the session a late watcher means
  std::shared_ptr<wssconn::Client> client;
  std::shared_ptr<Terminal> term;
  utils::Thread connectTask;  // runs the client's read pump for the stream's life
  std::vector<utils::Thread> transfer;
  std::shared_ptr<utils::StopSignal> outboundDone;  // set once transferring
  std::shared_ptr<utils::StopSignal> loginEnded;    // likewise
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
          Limits limits, Makers makers)
      : addr_(std::move(addr)),
        cert_(std::move(cert)),
        insecure_(insecure),
        system_(system),
        send_(std::move(send)),
        limits_(limits),
        makers_(std::move(makers)) {
    // Started with the agent: while no thread can be had they wait for one.
    answerer_ = utils::StartWhenPossible(
        "term-answers",
        [this] {
          while (auto m = answers_->Recv()) {
            Contained("Sending a terminal answer", [&] {
              utils::Select sel;
              sel.OnSend(send_, conn::Outgoing(std::move(*m)));
              sel.OnRecv(stop_.C(), [] {});
              sel.Wait();
            });
          }
        },
        syslogger::TaskStartFailed);
    loop_ = utils::StartWhenPossible(
        "term-events", [this] { eventLoop(); }, syslogger::TaskStartFailed);
  }

  // The agent keeps its service for good; tests end theirs.
  ~service() override {
    stop_.Stop();
    answers_->Close();
    loop_.Join();
    answerer_.Join();
    for (auto& [id, s] : sessions_) {
      s->killed->Stop();
      Contained("Ending session " + id, [&] { end(*s); });
    }
  }

  void CloseSession(msg::DeviceMessage request) override { closeEvent_->Send(std::move(request)); }
  void KillAllSessions() override { killAllEvent_->Send(std::monostate{}); }
  void OpenSession(msg::DeviceMessage request) override { openEvent_->Send(std::move(request)); }
  void SetTerminalSize(msg::DeviceMessage request) override { resizeEvent_->Send(std::move(request)); }
  void StartSession(msg::DeviceMessage request) override { startEvent_->Send(std::move(request)); }

 private:
  void eventLoop() {
    while (!stop_.Stopped()) {
      Contained("The terminal event loop", [this] {
        utils::Select sel;
        sel.OnRecv(openEvent_, [this](std::optional<msg::DeviceMessage> r) {
          handle(
              *r, [&] { open(*r); },
              [&](const std::string& cause) {
                fail(*r, MessageType::OpenRshSessionResponse,
                     utils::Sprintf("Failed to open remote shell session: %v", cause));
              });
        });
        sel.OnRecv(startEvent_, [this](std::optional<msg::DeviceMessage> r) {
          handle(
              *r, [&] { start(*r); },
              [&](const std::string& cause) {
                fail(*r, MessageType::StartRshTransferResponse,
                     utils::Sprintf("Failed to start remote shell transfer: %v", cause));
              });
        });
        sel.OnRecv(closeEvent_, [this](std::optional<msg::DeviceMessage> r) {
          handle(
              *r, [&] { close(*r); },
              [&](const std::string& cause) {
                fail(*r, MessageType::CloseRshSessionResponse,
                     utils::Sprintf("Failed to close remote shell session: %v", cause));
              });
        });
        sel.OnRecv(resizeEvent_, [this](std::optional<msg::DeviceMessage> r) {
          handle(
              *r, [&] { resize(*r); },
              [&](const std::string& cause) {
                auto id = StreamId(r->Data, "Failed to parse");
                std::string streamId = id ? *id : "";
                fail(*r, MessageType::SetTerminalSizeResponse,
                     utils::Sprintf("Failed to set terminal size on session %s: %v", streamId, cause),
                     msg::Data{{"streamId", streamId}});
              });
        });
        sel.OnRecv(killEvent_,
                   [this](std::optional<Kill> k) { Contained("Killing session " + k->id, [&] { (void)kill(*k); }); });
        sel.OnRecv(killAllEvent_, [this] { killAll(); });
        sel.OnRecv(stop_.C(), [] {});
        sel.Wait();
      });
    }
  }

  // Runs a request's handler; what it throws fails that request alone.
  template <class F, class G>
  static void handle(const msg::DeviceMessage& req, F&& handler, G&& failed) {
    std::string cause;
    try {
      handler();
      return;
    } catch (const std::exception& e) {
      cause = e.what();
    } catch (...) {
      cause = "unknown exception";
    }
    Contained("Answering request " + req.RequestId, [&] { failed(cause); });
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
    // Whatever fails (or throws) from the connection on leaves no stream behind.
    auto dropStream = [&] {
      if (!s) return;
      s->killed->Stop();
      if (s->client) s->client->Disconnect();
      s->connectTask.Join();
    };
    try {
      if (auto st = connect(*s, system_.GetSerialNumber()); !st) {
        syslogger::Error(st.error().message);
        return failed(st.error().message);
      }
      auto t = makers_.terminal ? makers_.terminal()
                                : NewTerminal({utils::DevicePath("/bin/login"), "-p", "-h", "support", "-f", "root"},
                                              {"TERM=xterm"}, initialRows, initialColumns);
      if (!t) {
        dropStream();
        return failed(utils::Sprintf("Unable to open terminal: %v", t.error()));
      }
      s->term = std::move(*t);
      sessions_.emplace(*id, std::move(s));
    } catch (...) {
      dropStream();
      throw;
    }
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
    utils::Status st;
    try {
      st = startTransfer(*it->second);
    } catch (...) {
      (void)kill(Kill{*id, 0});
      throw;
    }
    if (!st) {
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
    auto c = makers_.client ? makers_.client(url) : wssconn::NewClientConn(url, cert_, insecure_, false, false);
    if (!c) {
      syslogger::Errorf("Failed to create /streams client: %v", c.error());
      return std::unexpected(c.error());
    }
    s.client = std::move(*c);
    auto reports = utils::MakeChan<utils::Status>(2);
    auto connected = std::make_shared<std::atomic<bool>>(false);
    auto task =
        utils::StartThread("term-stream", [client = s.client, reports, id = s.id, connected, killEvent = killEvent_,
                                           k = Kill{s.id, s.serial}, killed = s.killed] {
          utils::Status end = utils::Fail("stream closed");
          Contained("The stream of session " + id, [&] {
            auto st = client->Connect([reports, connected](wssconn::ConnectionState state) {
              if (state == wssconn::ConnectionState::Connected) {
                *connected = true;
                utils::Status ok;
                reports->TrySend(ok);
              }
            });
            if (!st) end = st;
          });
          reports->TrySend(end);
          // A stream that ends ends its session, started or not: no login
          // outlives its stream.
          if (*connected) {
            utils::Select report;
            report.OnSend(killEvent, k);
            report.OnRecv(killed->C(), [] {});
            report.Wait();
          }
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
    s.loginEnded = ended;
    auto client = s.client;
    auto term = s.term;
    auto inactivity = limits_.inactivity;
    auto what = [&](const char* task) { return utils::Sprintf("The %s of session %s", task, s.id); };
    auto start = [&](const char* name, auto fn) -> utils::Status {
      auto t = utils::StartThread(name, std::move(fn));
      if (!t) return std::unexpected(t.error());
      s.transfer.push_back(std::move(*t));
      return {};
    };
    // The first of the pumps and the login's waiter to end asks the loop to
    // end the session, as a watcher of the three would, without a task of
    // its own: once, and not for a session ended already.
    auto reportEnd = [killEvent = killEvent_, killed = s.killed, k = Kill{s.id, s.serial},
                      reported = std::make_shared<std::atomic<bool>>(false), what = what("watcher")] {
      if (reported->exchange(true) || killed->Stopped()) return;
      Contained(what, [&] {
        utils::Select report;
        report.OnSend(killEvent, k);
        report.OnRecv(killed->C(), [] {});
        report.Wait();
      });
    };
    auto st = start("term-in", [client, term, inDone, inactivity, reportEnd, what = what("input")] {
      Contained(what, [&] { wsToTermPump(*client, *term, inactivity); });
      inDone->Stop();
      reportEnd();
    });
    if (st) {
      st = start("term-out", [client, term, outDone, reportEnd, what = what("output")] {
        Contained(what, [&] { termToWsPump(*client, *term); });
        outDone->Stop();
        reportEnd();
      });
      // No output left to drain when ending the session.
      if (!st) outDone->Stop();
    }
    if (st) {
      st = start("term-wait", [term, ended, reportEnd, what = what("login waiter")] {
        Contained(what, [&] { (void)term->Wait(); });
        ended->Stop();
        reportEnd();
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
        // The limit runs on while a write waits for a shell that reads
        // nothing: a write it cannot finish in time ends the session as the
        // manager's silence would.
        auto deadline = std::chrono::steady_clock::now() + limit;
        if (auto n = term.Write(*m, deadline); !n) {
          if (std::chrono::steady_clock::now() >= deadline)
            syslogger::Error("Session timed out due to inactivity.");
          else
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

  // Ends a session: out of the table at once; the rest (the last output of
  // a shell that has ended, the stream's close, the hang-up and its grace)
  // on a task of its own, so that other sessions and requests do not wait.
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
    auto finish = [s] { Contained("Ending session " + s->id, [&] { end(*s); }); };
    if (auto st = utils::StartDetached("term-reap", finish); !st) {
      syslogger::Errorf("Ending session %s here: %v", k.id, st.error());
      finish();
    }
    return {};
  }

  static void end(session& s) {
    // After a logout the shell's last output may still be on its way.
    if (s.loginEnded && s.loginEnded->Stopped()) s.outboundDone->WaitFor(drainLimit);
    Contained("Closing the stream of session " + s.id, [&] { s.client->Disconnect(); });
    Contained("Hanging up the terminal of session " + s.id, [&] { (void)s.term->Close(); });
    s.connectTask.Join();
    for (auto& t : s.transfer) t.Join();
  }

  void killAll() {
    syslogger::Debug("Killing all sessions...");
    std::vector<std::string> ids;
    for (auto& [id, _] : sessions_) ids.push_back(id);
    for (auto& id : ids) Contained("Killing session " + id, [&] { (void)kill(Kill{id, 0}); });
  }

  const std::string addr_, cert_;
  const bool insecure_;
  sys::System& system_;
  const utils::ChanPtr<conn::Outgoing> send_;
  const Limits limits_;
  const Makers makers_;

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
  utils::StopSignal stop_;
  utils::Thread answerer_, loop_;
};

}  // namespace

std::unique_ptr<Service> NewService(std::string addr, std::string cert, bool insecure, sys::System& system,
                                    utils::ChanPtr<conn::Outgoing> send, Limits limits, Makers makers) {
  return std::make_unique<service>(std::move(addr), std::move(cert), insecure, system, std::move(send), limits,
                                   std::move(makers));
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
