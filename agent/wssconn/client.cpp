#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "conn/url.h"
#include "utils/format.h"
#include "utils/select.h"
#include "utils/thread.h"
#include "utils/tls.h"
#include "wssconn/address.h"
#include "wssconn/frames.h"
#include "wssconn/transport.h"
#include "wssconn/wssconn.h"

namespace wssconn {

namespace {

std::mutex logMu;
std::function<void(const std::string&)> logSink;
std::atomic<bool> logging{false};

template <class... A>
void Log(std::string_view format, const A&... args) {
  if (!logging.load(std::memory_order_relaxed)) return;
  std::string line = utils::Sprintf(format, args...);
  std::lock_guard lk(logMu);
  if (logSink) logSink(line);
}

// Event times serve the ping test (a span of silence): steady, so that a
// clock set meanwhile neither starts nor stops the pings.
using Clock = std::chrono::steady_clock;
using Steady = std::chrono::steady_clock;

// Why a read of the next message ended.
struct ReadEnd {
  ReadFailure::Kind kind = ReadFailure::Other;
  bool peerClose = false;
  uint16_t closeCode = 0;
  std::string text;
};

}  // namespace

void SetLogger(std::function<void(const std::string&)> sink) {
  std::lock_guard lk(logMu);
  logSink = std::move(sink);
  logging = static_cast<bool>(logSink);
}

std::string String(ConnectionState s) {
  switch (s) {
    case ConnectionState::Pending: return "Pending";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Failed: return "Failed";
    case ConnectionState::Closing: return "Closing";
    case ConnectionState::Closed: return "Closed";
  }
  return "Unknown";
}

std::string String(MessageType t) {
  switch (t) {
    case MessageType::connectionStarted: return "connectionStarted";
    case MessageType::pingReceived: return "pingReceived";
    case MessageType::pongReceived: return "pongReceived";
    case MessageType::pingSent: return "pingSent";
    case MessageType::pongSent: return "pongSent";
    case MessageType::messageReceived: return "messageReceived";
    case MessageType::messageSent: return "messageSent";
  }
  return "Unknown";
}

namespace {

class clientConn final : public Client {
 public:
  clientConn(std::string addr, utils::TlsConfig tls, bool isText, bool exchangePingPong)
      : addr_(std::move(addr)), tls_(std::move(tls)), isTextMessage_(isText),
        exchangePingPong_(exchangePingPong) {
    times_[MessageType::messageReceived] = Clock::now();
    initChannels(false);
  }

  ~clientConn() override {
    StopKeepalive();
    // Ends the I/O task, and with it the writer's and keep-alive's work
    // (which uses this object), before any member goes.
    std::shared_ptr<Transport> ws;
    {
      std::lock_guard lk(wsMu_);
      ws = std::move(ws_);
    }
  }

  void Close() override {
    ConnectionState s = State();
    if (s != ConnectionState::Connected) {
      Log("Not connected (state = %s)", wssconn::String(s));
      return;
    }
    closeSession();
  }

  void Disconnect() override { Close(); }

  utils::Status Connect(ConnectionCallback callback) override {
    RegisterCallback(std::move(callback));
    {
      std::lock_guard lk(errMu_);
      err_.clear();
    }
    {
      std::unique_lock lk(stateMu_);
      state_ = ConnectionState::Pending;
    }
    initChannels(true);
    closeSent_ = false;

    auto dialed = dial();
    if (!dialed) {
      setErr("Connect error: " + dialed.error().message);
      setState(ConnectionState::Failed);
      return std::unexpected(dialed.error());
    }
    std::shared_ptr<Transport> ws = std::move(*dialed), earlier;
    {
      std::lock_guard lk(wsMu_);
      earlier = std::exchange(ws_, ws);
    }
    earlier.reset();  // its I/O task ends here, not under wsMu_, which its work takes
    Log("Connected to %s", addr_);
    recordTime(MessageType::connectionStarted);

    writerDone_ = false;
    auto writer = startWriter(ws);
    setState(ConnectionState::Connected);
    utils::Status result = readPump();
    closeChannels(false);
    ws->Close();
    // The writer ends at once on the shut connection (its close frame has
    // 1 s); the bound only keeps a broken one from holding this task.
    writer->exited.WaitFor(std::chrono::seconds(30));
    return result;
  }

  void DisablePingPong() override { exchangePingPong_ = false; }

  // Traffic postpones the next keep-alive frame by a whole interval: the
  // keep-alive's timer, when it expires, sees the time and waits on.
  void InhibitKeepalive() override { lastTraffic_ = Steady::now().time_since_epoch().count(); }

  bool IsClosed() const override { return State() != ConnectionState::Connected; }
  bool IsConnected() const override { return State() == ConnectionState::Connected; }

  std::map<MessageType, Clock::time_point> LastMessageInfo() const override {
    std::shared_lock lk(timesMu_);
    return times_;
  }

  std::string LocalAddress() const override {
    auto ws = currentWs();
    return ws ? ws->LocalAddress() : "";
  }
  std::string RemoteAddress() const override {
    auto ws = currentWs();
    return ws ? ws->RemoteAddress() : "";
  }

  utils::ChanPtr<Bytes> Receive() override {
    initChannels(false);
    std::lock_guard lk(refsMu_);
    return receive_;
  }

  void RegisterCallback(ConnectionCallback callback) override {
    std::lock_guard lk(cbMu_);
    callBack_ = std::move(callback);
  }

  utils::Status Send(Bytes data) override {
    if (State() != ConnectionState::Connected) return utils::Fail("Not connected");
    utils::ChanPtr<Bytes> send;
    std::shared_ptr<Pending> pending;
    std::shared_ptr<Writer> writer;
    {
      std::lock_guard lk(refsMu_);
      send = send_;
      pending = pending_;
      writer = writer_;
    }
    int n = ++pending->count;
    // A queue closed by a close in progress takes nothing.
    if (!send->Send(std::move(data))) {
      pending->Done();
      return utils::Fail("Not connected");
    }
    Log("%d pending messages", n);
    if (writer) wakeWriter(writer);
    return {};
  }

  void StartKeepalive(Steady::duration interval) override {
    if (keepStop_->Closed() || keepRunning_.exchange(true)) return;  // stopped for good, or one is running
    auto ws = currentWs();
    if (!ws) {
      keepRunning_ = false;
      return;
    }
    // On the I/O task of the session's connection: one timer, no task.
    keepalive(ws.get(), Steady::now() + interval, interval);
  }

  ConnectionState State() const override {
    std::shared_lock lk(stateMu_);
    return state_;
  }

  void StopKeepalive() override {
    std::call_once(keepStopOnce_, [this] { keepStop_->Close(); });
  }

  std::string String() const override {
    std::string err;
    {
      std::lock_guard lk(errMu_);
      err = err_;
    }
    return utils::Sprintf("WSSClient {address:%s, proxy:%s, state:%s, err:%s}", addr_,
                          ProxySetting([](const char* n) { return std::getenv(n); }), wssconn::String(State()), err);
  }

  utils::Expected<size_t> Write(Bytes data) override {
    size_t n = data.size();
    if (auto st = Send(std::move(data)); !st) return std::unexpected(st.error());
    return n;
  }

 private:
  // Messages accepted by Send and not yet written.
  struct Pending {
    std::atomic<int32_t> count{0};
    std::mutex mu;
    std::condition_variable cv;
    void Done() {
      --count;
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  };

  // The write side of one session, served on its connection's I/O task:
  // it takes what Send queued one message at a time, so the queue's bound
  // still holds the senders back.
  struct Writer {
    Transport* ws = nullptr;             // on its I/O task, where it lives as long as it runs
    std::weak_ptr<Transport> transport;  // from other tasks: gone once a later session replaced it
    utils::ChanPtr<Bytes> send;
    std::shared_ptr<utils::StopSignal> stop;
    std::shared_ptr<Pending> pending;
    // Set while a turn is queued or a message is being written, so that a
    // wake-up in between queues no second turn.
    std::atomic<bool> busy{false};
    bool ended = false;        // I/O task only
    utils::StopSignal exited;  // after the close frame and the shut
  };

  utils::Expected<std::unique_ptr<Transport>> dial() {
    auto target = ParseAddress(addr_);
    if (!target) return std::unexpected(target.error());
    auto proxy = ProxyFor(*target, [](const char* n) { return std::getenv(n); });
    if (!proxy) return std::unexpected(proxy.error());
    return Dial(*target, *proxy, tls_, DialLimits{});
  }

  std::shared_ptr<Transport> currentWs() const {
    std::lock_guard lk(wsMu_);
    return ws_;
  }

  // New queues where there are none (or, for a new session, where the last
  // session closed them), after any close in progress has finished.
  void initChannels(bool newSession) {
    { std::lock_guard wait(chanMu_); }
    std::lock_guard lk(refsMu_);
    if (newSession || !pending_) pending_ = std::make_shared<Pending>();
    auto fresh = [&](auto& ch, size_t cap) {
      if (!ch || (newSession && ch->Closed())) ch = utils::MakeChan<Bytes>(cap);
    };
    fresh(send_, channelSize);
    fresh(receive_, channelSize);
    if (!stop_ || (newSession && stop_->Stopped())) stop_ = std::make_shared<utils::StopSignal>();
  }

  void setState(ConnectionState s) {
    {
      std::unique_lock lk(stateMu_);
      if (state_ == ConnectionState::Closed) return;
      state_ = s;
    }
    ConnectionCallback cb;
    {
      std::lock_guard lk(cbMu_);
      cb = callBack_;
    }
    if (!cb) return;
    // Without a task of its own the news is delivered on this one, late
    // rather than never.
    if (auto st = utils::StartDetached("wss-callback", [cb, s] { cb(s); }); !st) {
      Log("Callback not started: %v", st.error());
      cb(s);
    }
  }

  void setErr(const std::string& text) {
    std::lock_guard lk(errMu_);
    err_ = text;
  }
  void addErr(const std::string& text) {
    std::lock_guard lk(errMu_);
    err_ = err_.empty() ? text : err_ + ", " + text;
  }

  void recordTime(MessageType t) {
    {
      std::unique_lock lk(timesMu_);
      times_[t] = Clock::now();
    }
    if (t == MessageType::connectionStarted || t == MessageType::pingReceived || t == MessageType::pongReceived ||
        t == MessageType::messageReceived)
      if (auto ws = currentWs()) ws->SetReadDeadline(writeWait);
  }

  bool shouldPing() const {
    std::shared_lock lk(timesMu_);
    if (State() != ConnectionState::Connected) return false;
    auto now = Clock::now();
    for (MessageType t : {MessageType::pongReceived, MessageType::pingReceived, MessageType::messageReceived}) {
      auto it = times_.find(t);
      if (it != times_.end() && now - it->second < pingPeriod) return false;
    }
    return true;
  }

  utils::Status writeFrame(Opcode op, std::string_view payload, Steady::duration limit) {
    auto ws = currentWs();
    if (!ws) return utils::Fail("Not connected");
    if (op == Opcode::Close ? closeSent_.exchange(true) : closeSent_.load()) return utils::Fail("websocket: close sent");
    return ws->Write(EncodeClientFrame(op, payload), limit);
  }
  // The same on the I/O task, without waiting.
  void writeFrameAsync(Transport& ws, Opcode op, std::string_view payload, Steady::duration limit,
                       std::function<void(utils::Status)> done) {
    if (op == Opcode::Close ? closeSent_.exchange(true) : closeSent_.load())
      return done(utils::Fail("websocket: close sent"));
    ws.WriteAsync(EncodeClientFrame(op, payload), limit, std::move(done));
  }

  // ---------------------------------------------------------------- reading

  // The next data message; control frames are handled on the way.
  std::expected<std::pair<Opcode, Bytes>, ReadEnd> nextMessage(const std::shared_ptr<Transport>& ws) {
    std::optional<Opcode> kind;
    Bytes message;
    for (;;) {
      auto next = decoder_.Next();
      if (!next && next.error().message == readLimitText) return tooBig();
      if (!next) return std::unexpected(ReadEnd{ReadFailure::Other, false, 0, next.error().message});
      if (!*next) {
        auto bytes = ws->ReadSome();
        if (!bytes) {
          if (bytes.error().kind == ReadFailure::EndOfInput)  // the socket ended without a close frame
            return std::unexpected(ReadEnd{ReadFailure::Other, false, 0, conn::CloseText(1006, "unexpected EOF")});
          return std::unexpected(ReadEnd{bytes.error().kind, false, 0, bytes.error().text});
        }
        decoder_.Feed(*bytes);
        continue;
      }
      Frame& f = **next;
      switch (f.op) {
        case Opcode::Ping:
        case Opcode::Pong:
          if (auto st = controlFrame(f); !st) return std::unexpected(ReadEnd{ReadFailure::Other, false, 0, st.error().message});
          break;
        case Opcode::Close: {
          auto close = ParseClosePayload(f.payload);
          if (!close) return std::unexpected(ReadEnd{ReadFailure::Other, false, 0, close.error().message});
          closeHandler(close->first, close->second);
          return std::unexpected(ReadEnd{ReadFailure::Other, true, close->first, conn::CloseText(close->first, close->second)});
        }
        case Opcode::Text:
        case Opcode::Binary:
          if (kind) return std::unexpected(ReadEnd{ReadFailure::Other, false, 0, "websocket: expected continuation frame"});
          kind = f.op;
          message = std::move(f.payload);
          if (f.fin) return std::pair{*kind, std::move(message)};
          break;
        case Opcode::Continuation:
          if (!kind) return std::unexpected(ReadEnd{ReadFailure::Other, false, 0, "websocket: unexpected continuation frame"});
          if (f.payload.size() > maxMessageSize - message.size()) return tooBig();
          message += f.payload;
          if (f.fin) return std::pair{*kind, std::move(message)};
          break;
      }
    }
  }

  // A message past maxMessageSize ends the session as the protocol asks.
  std::unexpected<ReadEnd> tooBig() {
    (void)writeFrame(Opcode::Close, ClosePayload(closeMessageTooBig), std::chrono::seconds(1));
    return std::unexpected(ReadEnd{ReadFailure::Other, false, 0, readLimitText});
  }

  utils::Status controlFrame(const Frame& f) {
    bool ping = f.op == Opcode::Ping;
    if (State() != ConnectionState::Connected) return utils::Fail("Not connected");
    if (!exchangePingPong_) {
      Log(ping ? "Ping message received - ignoring it" : "Pong message received - ignoring it");
      return {};
    }
    if (!ping) {
      recordTime(MessageType::pongReceived);
      return {};
    }
    recordTime(MessageType::pingReceived);
    auto st = writeFrame(Opcode::Pong, f.payload, writeWait);
    recordTime(MessageType::pongSent);
    if (!st && st.error().message != "websocket: close sent") return st;
    return {};
  }

  void closeHandler(uint16_t code, const std::string& text) {
    Log("received close message from server: %d %s", code, text);
    (void)writeFrame(Opcode::Close, ClosePayload(code), std::chrono::seconds(2));
    closeSession();
  }

  utils::Status readPump() {
    Log("Starting read pump for %s", addr_);
    utils::ChanPtr<Bytes> receive;
    std::shared_ptr<utils::StopSignal> stop;
    {
      std::lock_guard lk(chanMu_);
      std::lock_guard refs(refsMu_);
      receive = receive_;
      stop = stop_;
    }
    decoder_ = FrameDecoder(maxMessageSize);
    auto ws = currentWs();
    utils::Status result;
    for (bool running = true; running;) {
      auto m = nextMessage(ws);
      if (!m) {
        const ReadEnd& e = m.error();
        if (e.kind == ReadFailure::EndOfInput || e.kind == ReadFailure::ClosedByUs) {
          Log("Stopping reads for %s for error %v", addr_, e.text);
        } else if (e.peerClose && e.closeCode == closeNoStatus) {
          Log("Closing read pump: %v", e.text);
        } else {
          setState(ConnectionState::Failed);
          addErr("Read error: " + e.text);
          result = utils::Fail(e.text);
        }
        break;
      }
      recordTime(MessageType::messageReceived);
      InhibitKeepalive();
      Log("Read message type=%d [%d bytes] from %s", static_cast<int>(m->first), m->second.size(), addr_);
      if (ConnectionState s = State(); s != ConnectionState::Connected) {
        Log("Stopping reads for %s as state is %s", addr_, wssconn::String(s));
        break;
      }
      // Handed on in pieces of at most receiveChunk bytes, so that a consumer
      // that stops taking them (a shell that reads nothing) holds at most
      // channelSize * receiveChunk bytes, not channelSize whole messages.
      const Bytes& data = m->second;
      size_t at = 0;
      do {
        utils::Select sel;
        sel.OnSend(receive, data.substr(at, receiveChunk), [] {});
        sel.OnRecv(stop->C(), [&] {
          Log("Stopping read pump for %s", addr_);
          running = false;
        });
        sel.Wait();
        at += receiveChunk;
      } while (running && at < data.size());
    }
    Log("Closing receive channel");
    receive->Close();
    return result;
  }

  // ---------------------------------------------------------------- writing

  std::shared_ptr<Writer> startWriter(const std::shared_ptr<Transport>& ws) {
    Log("Starting write pump for %s", addr_);
    auto w = std::make_shared<Writer>();
    w->ws = ws.get();
    w->transport = ws;
    {
      std::lock_guard lk(chanMu_);
      std::lock_guard refs(refsMu_);
      w->send = send_;
      w->stop = stop_;
      w->pending = pending_;
      writer_ = w;
    }
    // Ticks serve only the ping test: none while pings are off, so an idle
    // session wakes for nothing but its keep-alive.
    if (exchangePingPong_) pingTick(w, Steady::now() + pingPeriod);
    return w;
  }

  // Something to do for the writer: a message queued, a stop, a closed queue.
  void wakeWriter(const std::shared_ptr<Writer>& w) {
    if (w->busy.exchange(true)) return;
    if (auto ws = w->transport.lock()) ws->Post([this, w] { writerTurn(w); });
  }

  // On the I/O task: writes the next queued message, or ends the writer.
  void writerTurn(const std::shared_ptr<Writer>& w) {
    for (;;) {
      if (w->ended) return;
      if (w->stop->Stopped()) {
        Log("Received Stop in write pump");
        return endWriter(w);
      }
      const bool closed = w->send->Closed();
      std::optional<Bytes> data = w->send->TryRecv();
      if (data) return writeMessage(w, std::move(*data));
      if (closed) {
        Log("Send channel closed - exiting write pump");
        return endWriter(w);
      }
      w->busy = false;
      // A message queued (or a stop) between the look and the flag's
      // clearing found the flag set and queued no turn: this one goes on.
      if (w->send->Len() == 0 && !w->send->Closed() && !w->stop->Stopped()) return;
      if (w->busy.exchange(true)) return;
    }
  }

  void writeMessage(const std::shared_ptr<Writer>& w, Bytes data) {
    size_t n = data.size();
    writeFrameAsync(*w->ws, isTextMessage_ ? Opcode::Text : Opcode::Binary, data, writeWait,
                    [this, w, n](utils::Status st) {
                      w->pending->Done();
                      if (!st) {
                        setState(ConnectionState::Failed);
                        addErr("Write error: " + st.error().message);
                        return endWriter(w);
                      }
                      Log("Wrote message [%d bytes] to %s. %d messages pending", n, addr_, w->pending->count.load());
                      recordTime(MessageType::messageSent);
                      InhibitKeepalive();
                      writerTurn(w);
                    });
  }

  void pingTick(const std::shared_ptr<Writer>& w, Steady::time_point at) {
    w->ws->At(at, [this, w, at](bool fired) {
      if (!fired || w->ended || !exchangePingPong_) return;
      const Steady::time_point next = at + pingPeriod;
      if (!shouldPing()) return pingTick(w, next);
      writeFrameAsync(*w->ws, Opcode::Ping, "", writeWait, [this, w, next](utils::Status st) {
        if (!st) {
          Log("Failed to send ping: %v", st.error());
          return endWriter(w);
        }
        recordTime(MessageType::pingSent);
        pingTick(w, next);
      });
    });
  }

  // On the I/O task: the writer's end, the close frame and the shut.
  void endWriter(const std::shared_ptr<Writer>& w) {
    if (w->ended) return;
    w->ended = true;
    {
      std::lock_guard lk(w->pending->mu);
      writerDone_ = true;
      w->pending->cv.notify_all();
    }
    Log("Closing websocket connection");
    writeFrameAsync(*w->ws, Opcode::Close, "", std::chrono::seconds(1), [this, w](utils::Status st) {
      if (!st) Log("Failed to send close message: %v", st.error());
      w->ws->Close();
      Log("Exited write pump for %s", addr_);
      w->exited.Stop();
    });
  }

  // On the I/O task: a keep-alive frame (an empty pong) at `at` unless
  // traffic came within the interval before it; ends with a failed write,
  // the shut connection or StopKeepalive.
  void keepalive(Transport* ws, Steady::time_point at, Steady::duration interval) {
    ws->At(at, [this, ws, at, interval](bool fired) {
      if (!fired || keepStop_->Closed()) {
        keepRunning_ = false;
        return;
      }
      const Steady::time_point quietUntil = Steady::time_point(Steady::duration(lastTraffic_.load())) + interval;
      if (quietUntil > at) return keepalive(ws, quietUntil, interval);
      writeFrameAsync(*ws, Opcode::Pong, "", std::chrono::seconds(5), [this, ws, at, interval](utils::Status st) {
        if (!st) {
          keepRunning_ = false;
          return;
        }
        keepalive(ws, at + interval, interval);
      });
    });
  }

  // ---------------------------------------------------------------- closing

  void closeSession() {
    Log("Closing connection");
    setState(ConnectionState::Closing);
    closeChannels(true);
    setState(ConnectionState::Closed);
    StopKeepalive();
  }

  // Waits (1 s rounds, at most 10) until the write pump has written what
  // Send accepted, then stops both pumps and closes the send queue.
  void closeChannels(bool logSteps) {
    std::lock_guard lk(chanMu_);
    std::shared_ptr<Pending> pending;
    utils::ChanPtr<Bytes> send;
    std::shared_ptr<utils::StopSignal> stop;
    std::shared_ptr<Writer> writer;
    {
      std::lock_guard refs(refsMu_);
      pending = pending_;
      send = send_;
      stop = stop_;
      writer = writer_;
    }
    for (int round = 0; round < 10; ++round) {
      std::unique_lock plk(pending->mu);
      int32_t n = pending->count.load();
      if (n <= 0 || writerDone_) break;
      Log("Waiting for %d pending writes to complete", n);
      pending->cv.wait_for(plk, std::chrono::seconds(1), [&] { return pending->count.load() <= 0 || writerDone_; });
    }
    if (logSteps) Log("Closing stop channel");
    stop->Stop();
    if (logSteps) Log("Closing send channel");
    send->Close();
    if (writer) wakeWriter(writer);
  }

  const std::string addr_;
  const utils::TlsConfig tls_;
  const bool isTextMessage_;
  std::atomic<bool> exchangePingPong_;

  mutable std::mutex wsMu_;
  std::shared_ptr<Transport> ws_;
  FrameDecoder decoder_;  // the read pump's
  std::atomic<bool> closeSent_{false};

  std::mutex chanMu_;  // the queue lock: held for the whole of closing
  std::mutex refsMu_;  // guards the references below (never held while waiting)
  std::shared_ptr<Pending> pending_;
  utils::ChanPtr<Bytes> send_, receive_;
  std::shared_ptr<utils::StopSignal> stop_;
  std::shared_ptr<Writer> writer_;  // the current session's
  std::atomic<bool> writerDone_{false};

  std::mutex cbMu_;
  ConnectionCallback callBack_;

  mutable std::shared_mutex stateMu_;
  ConnectionState state_ = ConnectionState::Closed;

  mutable std::shared_mutex timesMu_;
  std::map<MessageType, Clock::time_point> times_;

  mutable std::mutex errMu_;
  std::string err_;

  std::atomic<Steady::rep> lastTraffic_{0};  // of InhibitKeepalive
  utils::ChanPtr<std::monostate> keepStop_ = utils::MakeChan<std::monostate>(0);
  std::once_flag keepStopOnce_;
  std::atomic<bool> keepRunning_{false};
};

}  // namespace

utils::Expected<std::unique_ptr<Client>> NewClientConn(const std::string& addr, const std::string& certInfo,
                                                       bool insecure, bool isTextMessage, bool exchangePingPong) {
  if (certInfo.empty() && !insecure)
    return utils::Fail("Unable to load TLS configuration: no certificate info specified");
  return std::unique_ptr<Client>(
      new clientConn(addr, utils::TlsConfig(certInfo, insecure), isTextMessage, exchangePingPong));
}

}  // namespace wssconn
