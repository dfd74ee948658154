#include "files/fileUploader.h"

#include <atomic>
#include <cctype>
#include <list>
#include <map>
#include <mutex>

#include "conn/session.h"
#include "conn/url.h"
#include "msg/secrets.h"
#include "syslogger/syslogger.h"
#include "utils/format.h"
#include "utils/select.h"
#include "utils/thread.h"

namespace files {
namespace {

constexpr std::chrono::seconds kHandshakeLimit{10};
// A GetFile request is a few dozen bytes; nothing on this endpoint needs more.
constexpr size_t kReadLimit = 1 << 20;
constexpr const char* kNotAString = "Failed to parse request data: streamId is not a string";

// The connection as the request loop reads and writes envelopes on it.
class messageProxy : public avro::MessageReader, public avro::MessageWriter {
 public:
  explicit messageProxy(std::shared_ptr<conn::Session> ws) : ws_(std::move(ws)) {}

  utils::Expected<avro::Message> Read() override {
    auto frame = ws_->ReadFrame();
    if (!frame) {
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

  utils::Status Write(const avro::Message& m) override {
    auto bytes = m.ToBytes();
    if (!bytes) {
      syslogger::Errorf("Failed to encode message for /files: %v", bytes.error());
      return std::unexpected(bytes.error());
    }
    return ws_->WriteBinary(*bytes);
  }

 private:
  std::shared_ptr<conn::Session> ws_;
};

// One file stream session: its connection, request loop and timers.
struct fileSession {
  std::string streamId;
  std::shared_ptr<conn::Session> ws;
  std::unique_ptr<Handler> handler;
  // From the GetFile handler; one signal waits for a timer task that has
  // not started watching yet, further ones are dropped.
  utils::ChanPtr<std::monostate> recvGetFile = utils::MakeChan<std::monostate>(1);
  utils::StopSignal cleanTimers;  // CloseSession
  utils::StopSignal dropped;      // replaced, or the service ends
  std::atomic<bool> loopDone{false};
  std::atomic<bool> timersDone{true};
  utils::Thread loop;
  utils::Thread timers;

  void Retire() {
    dropped.Stop();
    ws->CloseNow();
  }
  bool Finished() const { return loopDone && timersDone; }
  ~fileSession() {
    Retire();
    timers.Join();
    loop.Join();
  }
};

std::string fieldText(const msg::DeviceMessage& req, std::string& out) {
  if (!req.Data.is_object()) return kNotAString;
  auto it = req.Data.find("streamId");
  if (it == req.Data.end() || !it->is_string()) return kNotAString;
  out = it->get<std::string>();
  return "";
}

class fileUploader : public FileUploader {
 public:
  fileUploader(std::string addr, utils::ChanPtr<conn::Outgoing> send, sys::System& system,
               utils::TlsConfig tlsConfig, CaptureName captureName, SessionTimes times)
      : addr_(std::move(addr)),
        send_(std::move(send)),
        system_(system),
        tlsConfig_(std::move(tlsConfig)),
        captureName_(std::move(captureName)),
        times_(times) {}

  ~fileUploader() override {
    std::lock_guard lk(mu_);
    sessions_.clear();
    retired_.clear();
  }

  void OpenSession(const msg::DeviceMessage& req) override {
    syslogger::Infof("Received OpenFileStreamSession message: %v", msg::LoggableTextForm(req));
    syslogger::Noticef("WSSCONN:Received OpenFileStreamSession message: %v", msg::LoggableTextForm(req));
    std::string sid;
    std::string cause = fieldText(req, sid);
    std::shared_ptr<fileSession> session;
    if (cause.empty()) {
      syslogger::Debugf("Prepairing to create file session %s", sid);
      syslogger::Noticef("WSSCONN:Prepairing to create file session %s", sid);
      auto s = connect(system_.GetSerialNumber(), sid);
      if (s) session = *s;
      else cause = s.error().message;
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
    if (!cause.empty()) {
      std::string text = utils::Sprintf("Failed to close File Stream session %s: %s", sid, cause);
      syslogger::Error(text);
      post(msg::NewError(req, msg::MessageType::CloseFileStreamSessionResponse, {{"message", text}}));
      return;
    }
    {
      std::lock_guard lk(mu_);
      if (auto it = sessions_.find(sid); it != sessions_.end()) {
        it->second->cleanTimers.Stop();
        retire(it->second);
        sessions_.erase(it);
      }
      reap();
    }
    syslogger::Infof("File Stream Session %s was closed successfully", sid);
    post(msg::NewResponse(req, msg::MessageType::CloseFileStreamSessionResponse, nullptr));
  }

 private:
  utils::Expected<std::shared_ptr<fileSession>> connect(const std::string& serial, const std::string& sid) {
    std::string url = SessionUrl(addr_, serial, sid);
    syslogger::Infof("Intiating connection to %s", url);
    auto parsed = conn::ParseWsUrl(url);
    if (!parsed) {
      syslogger::Errorf("Failed to connect to server: %v", parsed.error());
      return std::unexpected(parsed.error());
    }
    conn::SessionHooks hooks;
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
    auto signal = s->recvGetFile;
    s->handler = NewHandler(serial, GetFileEnv{[signal] {
                                                 std::monostate v;
                                                 signal->TrySend(v);
                                               },
                                               captureName_});
    fileSession* raw = s.get();
    auto loop = utils::StartThread("files-loop", [raw] {
      messageProxy proxy(raw->ws);
      for (;;) {
        auto m = proxy.Read();
        if (!m) break;
        if (!raw->handler->registry->HandleRequest(*m, proxy)) break;
      }
      raw->loopDone = true;
    });
    if (!loop) {
      syslogger::Errorf("Failed to connect to server: %v", loop.error());
      return std::unexpected(loop.error());  // the session closes as it goes
    }
    s->loop = std::move(*loop);
    {
      std::lock_guard lk(mu_);
      if (auto it = sessions_.find(sid); it != sessions_.end()) retire(it->second);
      sessions_[sid] = s;
      reap();
    }
    std::string response = s->ws->HandshakeResponse();
    while (!response.empty() && (response.back() == '\n' || response.back() == '\r')) response.pop_back();
    for (size_t at; (at = response.find("\r\n")) != std::string::npos;) response.replace(at, 2, " ");
    syslogger::Infof("/files connected successfully: %v", response);
    return s;
  }

  void startTimers(const std::shared_ptr<fileSession>& s) {
    std::lock_guard lk(mu_);
    if (s->dropped.Stopped() || s->timers.Joinable()) return;  // already replaced or closed
    s->timersDone = false;
    fileSession* raw = s.get();
    auto timers = utils::StartThread("files-timers", [raw, times = times_] { runTimers(*raw, times); });
    if (!timers) {
      // A session without its time limits is not kept open.
      syslogger::Errorf("Closing file session %s: %v", s->streamId, timers.error());
      s->timersDone = true;
      s->ws->CloseNow();
      return;
    }
    s->timers = std::move(*timers);
  }

  static void runTimers(fileSession& s, SessionTimes times) {
    auto start = std::chrono::steady_clock::now();
    auto firstGetFile = start + times.firstGetFile;
    auto sessionEnd = start + times.session;
    bool waitingGetFile = true, sessionTimer = true, done = false;
    while (!done) {
      utils::Select sel;
      sel.OnRecv(s.recvGetFile, [&] { waitingGetFile = false; });
      sel.OnRecv(s.cleanTimers.C(), [&] {
        syslogger::Info("Cleaning timers");
        done = true;
      });
      sel.OnRecv(s.dropped.C(), [&] { done = true; });
      std::optional<std::chrono::steady_clock::time_point> next;
      if (waitingGetFile) next = firstGetFile;
      if (sessionTimer) next = next ? std::min(*next, sessionEnd) : sessionEnd;
      if (next) {
        sel.Deadline(*next, [&] {
          auto now = std::chrono::steady_clock::now();
          if (waitingGetFile && now >= firstGetFile) {
            s.ws->CloseNow();
            syslogger::Error("Timeout GetFile request");
            done = true;
          } else if (sessionTimer && now >= sessionEnd) {
            s.ws->CloseNow();
            syslogger::Error("Timeout CloseFileSession");
            sessionTimer = false;
          }
        });
      }
      sel.Wait();
    }
    s.timersDone = true;
  }

  // Under mu_: closes a session that is replaced or closed; it is joined
  // once its tasks have ended.
  void retire(const std::shared_ptr<fileSession>& s) {
    s->Retire();
    retired_.push_back(s);
  }

  // Under mu_: joins the sessions whose tasks have ended, and drops
  // sessions that timers already ended, so ids never closed do not pile up.
  void reap() {
    retired_.remove_if([](const auto& s) { return s->Finished(); });
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->Finished()) {
        it = sessions_.erase(it);
      } else {
        ++it;
      }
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
  std::map<std::string, std::shared_ptr<fileSession>> sessions_;
  std::list<std::shared_ptr<fileSession>> retired_;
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
