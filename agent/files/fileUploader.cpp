#include "files/fileUploader.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>

#include "conn/session.h"
#include "conn/url.h"
#include "files/outlet.h"
#include "files/partWriter.h"
#include "msg/secrets.h"
#include "syslogger/syslogger.h"
#include "utils/format.h"
#include "utils/select.h"
#include "utils/thread.h"

namespace files {
namespace {

// As the manager session's dial (conn): a slow, lossy uplink needs this long.
constexpr std::chrono::seconds kHandshakeLimit{90};
// A GetFile request is a few dozen bytes; nothing on this endpoint needs more.
constexpr size_t kReadLimit = 1 << 20;
constexpr const char* kNotAString = "Failed to parse request data: streamId is not a string";

// The connection as the request loop reads envelopes from it (they go out
// through the session's Outlet).
class messageProxy : public avro::MessageReader {
 public:
  explicit messageProxy(std::shared_ptr<conn::Session> ws) : ws_(std::move(ws)) {}

  utils::Expected<avro::Message> Read() override {
    auto frame = ws_->ReadFrame();
    if (!frame) {
      lost_ = true;
      syslogger::Errorf("Failed to read message on /files: %v", frame.error());
      return std::unexpected(frame.error());
    }
    if (!frame->binary) {
      syslogger::Error("Unexpected non-binary message on /files!");
      return utils::Fail("Unexpected non-binary message on /files!");
    }
    auto m = avro::NewMessage(frame->data);
    if (!m) {
      syslogger::Errorf("Failed to decode message for /files: %v", m.error());
      return std::unexpected(m.error());
    }
    return m;
  }

  // True once a read failed: the connection is gone.
  bool Lost() const { return lost_; }

 private:
  std::shared_ptr<conn::Session> ws_;
  bool lost_ = false;
};

// One file stream session: its connection, request loop and timers.  It
// ends with its stream, whatever ends that: CloseSession, a timer, a new
// session under its id, or the peer; its tasks then end and the reaper
// joins them and drops the connection with its own task and descriptor.
struct fileSession {
  std::string streamId;
  std::shared_ptr<conn::Session> ws;
  std::shared_ptr<Outlet> outlet;
  std::unique_ptr<Handler> handler;
  // From the GetFile handler; one signal waits for a timer task that has
  // not started watching yet, further ones are dropped.
  utils::ChanPtr<std::monostate> recvGetFile = utils::MakeChan<std::monostate>(1);
  utils::StopSignal cleanTimers;  // CloseSession
  utils::StopSignal ended;        // the stream is over
  int tasks = 0;                  // still running; under the service's lock
  bool reaped = false;            // handed to the reaper; under the service's lock
  utils::Thread loop;
  utils::Thread timers;

  // Closes the connection at once: the request loop's next read fails.
  void End() {
    ended.Stop();
    outlet->Abandon();
    ws->CloseNow();
  }
  ~fileSession() {
    timers.Join();
    loop.Join();
  }
};

using sessionPtr = std::shared_ptr<fileSession>;

// A session being cut: a request it was serving is ended with a failure
// that names the cause, if the socket takes it in time; then the
// connection is closed.  Begun for several sessions at once, their
// failures go out side by side.
class sessionCut {
 public:
  sessionCut(sessionPtr s, const std::string& reason) : s_(std::move(s)) {
    switch (s_->outlet->Cut(reason)) {
      case Outlet::Cutting::nothing:
        return;
      case Outlet::Cutting::failureSent:
        waitFailure_ = true;
        return;
      case Outlet::Cutting::sendFailure:
        break;
    }
    // The failure waits behind a part that is still going out and may
    // wait on a socket that takes nothing: a task of its own writes it,
    // and the close ends that wait when its time is up.
    auto writer = utils::StartThread("files-cut", [outlet = s_->outlet] { outlet->EndOpenSequence(); });
    if (!writer) {
      syslogger::Errorf("Closing file session %s: %v", s_->streamId, writer.error());
      return;
    }
    writer_ = std::move(*writer);
    waitFailure_ = true;
  }

  // Closes the connection once the failure went out or `deadline` passed.
  // A failure that went out may still wait in the socket behind the parts
  // before it: closing now would lose it whenever a frame of the manager
  // (a ping) arrives unread, as the close then resets the connection.  The
  // connection stays until `lingerUntil`, its request loop reading, unless
  // the manager closes it first.
  void Finish(Outlet::Clock::time_point deadline, Outlet::Clock::time_point lingerUntil) {
    if (waitFailure_ && s_->outlet->WaitSequenceEnded(deadline))
      s_->ended.WaitFor(std::max(lingerUntil - Outlet::Clock::now(), Outlet::Clock::duration::zero()));
    s_->outlet->Abandon();
    s_->ws->CloseNow();
    writer_.Join();
  }

 private:
  sessionPtr s_;
  bool waitFailure_ = false;
  utils::Thread writer_;
};

std::string seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return utils::Sprintf("%d s", d.count() / 1000);
  return utils::Sprintf("%d ms", d.count());
}

std::string fieldText(const msg::DeviceMessage& req, std::string& out) {
  if (!req.Data.is_object()) return kNotAString;
  auto it = req.Data.find("streamId");
  if (it == req.Data.end() || !it->is_string()) return kNotAString;
  out = it->get<std::string>();
  return "";
}

class fileUploader : public FileUploader {
 public:
  fileUploader(std::string addr, utils::ChanPtr<conn::Outgoing> send, sys::System& system, utils::TlsConfig tlsConfig,
               CaptureName captureName, SessionTimes times)
      : addr_(std::move(addr)),
        send_(std::move(send)),
        system_(system),
        tlsConfig_(std::move(tlsConfig)),
        captureName_(std::move(captureName)),
        times_(times) {
    reaper_ = utils::StartWhenPossible(
        "files-reaper", [this] { reap(); }, syslogger::TaskStartFailed);
  }

  ~fileUploader() override {
    std::list<sessionPtr> live;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      live = live_;
    }
    std::list<sessionCut> cuts;
    for (const auto& s : live) cuts.emplace_back(s, "file stream service stopping");
    auto deadline = Outlet::Clock::now() + times_.cutGrace;
    for (auto& c : cuts) c.Finish(deadline, deadline + times_.cutGrace);
    {
      std::lock_guard lk(mu_);
      for (const auto& s : std::list<sessionPtr>(live_)) endLocked(s);
      reapable_.notify_all();
    }
    reaper_.Join();
  }

  void OpenSession(const msg::DeviceMessage& req) override {
    syslogger::Infof("Received OpenFileStreamSession message: %v", msg::LoggableTextForm(req));
    syslogger::Noticef("WSSCONN:Received OpenFileStreamSession message: %v", msg::LoggableTextForm(req));
    std::string sid;
    std::string cause = fieldText(req, sid);
    sessionPtr session;
    if (cause.empty()) {
      syslogger::Debugf("Prepairing to create file session %s", sid);
      syslogger::Noticef("WSSCONN:Prepairing to create file session %s", sid);
      try {
        auto s = connect(system_.GetSerialNumber(), sid);
        if (s)
          session = *s;
        else
          cause = s.error().message;
      } catch (const std::exception& e) {
        cause = e.what();
      }
    }
    if (!cause.empty()) {
      std::string text = utils::Sprintf("Failed to open File Stream session %s: %s", sid, cause);
      syslogger::Error(text);
      post(msg::NewError(req, msg::MessageType::OpenFileStreamSessionResponse, {{"message", text}}));
      return;
    }
    syslogger::Infof("File Stream Session %s was created successfully", sid);
    post(msg::NewResponse(req, msg::MessageType::OpenFileStreamSessionResponse, nullptr));
    startTimers(session);
  }

  void CloseSession(const msg::DeviceMessage& req) override {
    syslogger::Infof("Received CloseFileStreamSession message: %v", msg::LoggableTextForm(req));
    std::string sid;
    std::string cause = fieldText(req, sid);
    sessionPtr target;
    if (cause.empty()) {
      std::lock_guard lk(mu_);
      if (auto it = sessions_.find(sid); it != sessions_.end()) {
        target = it->second;
      } else if (sessions_.size() == 1) {
        // The manager names the one open session by another id.
        target = sessions_.begin()->second;
      } else if (!sessions_.empty()) {
        cause = utils::Sprintf("no open session has this stream id, and %d others are open", sessions_.size());
      }
      if (target) target->cleanTimers.Stop();
    }
    if (target) {
      cut(target, "file stream session closed by CloseFileStreamSession");
      std::lock_guard lk(mu_);
      endLocked(target);
    }
    if (!cause.empty()) {
      std::string text = utils::Sprintf("Failed to close File Stream session %s: %s", sid, cause);
      syslogger::Error(text);
      post(msg::NewError(req, msg::MessageType::CloseFileStreamSessionResponse, {{"message", text}}));
      return;
    }
    syslogger::Infof("File Stream Session %s was closed successfully", sid);
    post(msg::NewResponse(req, msg::MessageType::CloseFileStreamSessionResponse, nullptr));
  }

 private:
  utils::Expected<sessionPtr> connect(const std::string& serial, const std::string& sid) {
    std::string url = SessionUrl(addr_, serial, sid);
    syslogger::Infof("Intiating connection to %s", url);
    auto parsed = conn::ParseWsUrl(url);
    if (!parsed) {
      syslogger::Errorf("Failed to connect to server: %v", parsed.error());
      return std::unexpected(parsed.error());
    }
    conn::SessionHooks hooks;
    hooks.writeBuffer = kFrameBuffer;
    hooks.readLimit = kReadLimit;
    hooks.threadName = "files-io";
    auto ws = conn::Dial(*parsed, tlsConfig_, kHandshakeLimit, hooks);
    if (!ws) {
      syslogger::Errorf("Failed to connect to server: %v", ws.error());
      return std::unexpected(ws.error());
    }
    auto s = std::make_shared<fileSession>();
    s->streamId = sid;
    s->ws = *ws;
    s->outlet = std::make_shared<Outlet>(s->ws, serial);
    auto signal = s->recvGetFile;
    s->handler = NewHandler(serial, GetFileEnv{[signal] {
                                                 std::monostate v;
                                                 signal->TrySend(v);
                                               },
                                               captureName_});
    sessionPtr earlier;
    {
      std::lock_guard lk(mu_);
      if (auto it = sessions_.find(sid); it != sessions_.end()) earlier = it->second;
    }
    if (earlier) cut(earlier, "file stream session replaced by a new one with the same stream id");
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(sid); it != sessions_.end()) endLocked(it->second);
    sessions_[sid] = s;
    live_.push_back(s);
    s->tasks = 1;
    std::weak_ptr<fileSession> weak = s;
    auto loop = utils::StartThread("files-loop", [this, weak] { runLoop(weak); });
    if (!loop) {
      syslogger::Errorf("Failed to connect to server: %v", loop.error());
      s->tasks = 0;
      endLocked(s);
      return std::unexpected(loop.error());
    }
    s->loop = std::move(*loop);
    std::string response = s->ws->HandshakeResponse();
    while (!response.empty() && (response.back() == '\n' || response.back() == '\r')) response.pop_back();
    for (size_t at; (at = response.find("\r\n")) != std::string::npos;) response.replace(at, 2, " ");
    syslogger::Infof("/files connected successfully: %v", response);
    return s;
  }

  // The request loop.  A read that fails means the connection is gone and
  // the session with it; a frame that cannot be served only ends the loop,
  // and the connection stays until a timer or CloseSession ends it.  Its
  // frames are still read then, unserved, so that a peer that drops or
  // closes it ends the session at once.
  void runLoop(const std::weak_ptr<fileSession>& weak) {
    bool lost = true;
    if (auto s = weak.lock()) {
      try {
        messageProxy proxy(s->ws);
        for (;;) {
          auto m = proxy.Read();
          if (!m) {
            lost = proxy.Lost();
            break;
          }
          s->outlet->Serving(*m);
          bool served = s->handler->registry->HandleRequest(*m, *s->outlet).has_value();
          s->outlet->Served();
          if (!served) {
            lost = false;
            break;
          }
        }
        while (!lost) lost = !s->ws->ReadFrame();
      } catch (const std::exception& e) {
        syslogger::Errorf("Closing file session %s: %v", s->streamId, e.what());
      }
      taskEnded(s, lost);
    }
  }

  void startTimers(const sessionPtr& s) {
    std::lock_guard lk(mu_);
    if (s->ended.Stopped()) return;  // already over
    ++s->tasks;
    std::weak_ptr<fileSession> weak = s;
    auto timers = utils::StartThread("files-timers", [this, weak] {
      if (auto p = weak.lock()) {
        bool end = true;
        try {
          end = runTimers(p);
        } catch (const std::exception& e) {
          syslogger::Errorf("Closing file session %s: %v", p->streamId, e.what());
        }
        taskEnded(p, end);
      }
    });
    if (!timers) {
      // A session without its time limits is not kept open.
      syslogger::Errorf("Closing file session %s: %v", s->streamId, timers.error());
      --s->tasks;
      endLocked(s);
      return;
    }
    s->timers = std::move(*timers);
  }

  // Watches one session until it ends; true when a time limit ended it.
  // The session's limit counts time in which nothing went out: a transfer
  // that keeps sending runs as long as it needs (a large file over a slow
  // link), one that stalls (a manager that reads nothing) is cut.
  bool runTimers(const sessionPtr& p) {
    fileSession& s = *p;
    auto firstGetFile = std::chrono::steady_clock::now() + times_.firstGetFile;
    auto idleEnd = [&] { return s.outlet->LastSent() + times_.idle; };
    bool waitingGetFile = true, timedOut = false, done = false;
    while (!done) {
      utils::Select sel;
      sel.OnRecv(s.recvGetFile, [&] { waitingGetFile = false; });
      sel.OnRecv(s.ended.C(), [&] {
        if (s.cleanTimers.Stopped()) syslogger::Info("Cleaning timers");
        done = true;
      });
      sel.Deadline(waitingGetFile ? std::min(firstGetFile, idleEnd()) : idleEnd(), [&] {
        auto now = std::chrono::steady_clock::now();
        if (waitingGetFile && now >= firstGetFile) {
          syslogger::Error("Timeout GetFile request");
          cut(p, "no GetFile request within " + seconds(times_.firstGetFile));
          timedOut = done = true;
        } else if (now >= idleEnd()) {
          syslogger::Error("Timeout CloseFileSession");
          cut(p, "file stream session timed out: nothing could be sent for " + seconds(times_.idle));
          timedOut = done = true;
        }
      });
      sel.Wait();
    }
    return timedOut;
  }

  // Ends what the session was serving with a failure naming `reason`
  // (within the cut's grace), then closes its connection.
  void cut(const sessionPtr& s, const std::string& reason) {
    sessionCut c(s, reason);
    auto deadline = Outlet::Clock::now() + times_.cutGrace;
    c.Finish(deadline, deadline + times_.cutGrace);
  }

  // A task of the session has ended; `end` ends the session too.
  void taskEnded(const sessionPtr& s, bool end) {
    std::lock_guard lk(mu_);
    --s->tasks;
    if (end)
      endLocked(s);
    else
      reapIfOver(s);
  }

  // Under mu_: ends the session (again, harmlessly); it is reaped once its
  // tasks are over.  Takes its own reference: the caller's may be the map
  // entry this erases.
  void endLocked(sessionPtr s) {
    s->End();
    if (auto it = sessions_.find(s->streamId); it != sessions_.end() && it->second == s) sessions_.erase(it);
    reapIfOver(s);
  }

  void reapIfOver(const sessionPtr& s) {
    if (s->tasks > 0 || !s->ended.Stopped() || s->reaped) return;
    s->reaped = true;
    live_.remove(s);
    over_.push_back(s);
    reapable_.notify_all();
  }

  // The reaper: joins the tasks of sessions that are over and drops them.
  void reap() {
    std::unique_lock lk(mu_);
    for (;;) {
      reapable_.wait(lk, [&] { return !over_.empty() || (stopping_ && live_.empty()); });
      if (over_.empty()) return;
      sessionPtr s = std::move(over_.front());
      over_.pop_front();
      lk.unlock();
      s->timers.Join();
      s->loop.Join();
      s.reset();  // the connection's own task and descriptor, unless a request still holds it
      lk.lock();
    }
  }

  void post(msg::DeviceMessage m) { send_->Send(conn::Outgoing(std::move(m))); }

  const std::string addr_;
  const utils::ChanPtr<conn::Outgoing> send_;
  sys::System& system_;
  const utils::TlsConfig tlsConfig_;
  const CaptureName captureName_;
  const SessionTimes times_;
  std::mutex mu_;
  std::condition_variable reapable_;
  std::map<std::string, sessionPtr> sessions_;  // open, by stream id
  std::list<sessionPtr> live_;                  // not yet over, open or not
  std::list<sessionPtr> over_;                  // for the reaper
  bool stopping_ = false;
  utils::Thread reaper_;
};

}  // namespace

std::string SessionUrl(const std::string& addr, const std::string& clientId, const std::string& streamId) {
  return conn::StreamUrl(addr, clientId, streamId);
}

std::unique_ptr<FileUploader> NewFileUploader(std::string addr, utils::ChanPtr<conn::Outgoing> send,
                                              sys::System& system, utils::TlsConfig tlsConfig,
                                              CaptureName captureName, SessionTimes times) {
  return std::make_unique<fileUploader>(std::move(addr), std::move(send), system, std::move(tlsConfig),
                                        std::move(captureName), times);
}

}  // namespace files
