#include "conn/session.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "conn/lookup.h"
#include "utils/lookup.h"
#include "utils/thread.h"
#include "utils/tlsContext.h"

namespace conn {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

std::string Endpoint(const tcp::endpoint& ep) {
  std::ostringstream os;
  if (ep.address().is_v6()) os << "[" << ep.address().to_string() << "]:" << ep.port();
  else os << ep.address().to_string() << ":" << ep.port();
  return os.str();
}

template <class Next>
class SessionImpl : public Session {
 public:
  template <class... A>
  SessionImpl(SessionHooks hooks, A&&... streamArgs)
      : hooks_(std::move(hooks)), ws_(io_, std::forward<A>(streamArgs)...), deadline_(io_) {}

  ~SessionImpl() override {
    asio::post(io_, [this] { Shutdown(); });
    work_.reset();
    ioThread_.Join();
  }

  utils::Status Open(const WsUrl& url, const utils::TlsConfig& tls, std::chrono::seconds limit) {
    error_code result;
    std::string stage = "dial";
    bool timedOut = false;
    asio::steady_timer timer(io_, limit);
    std::shared_ptr<PendingLookup> lookup;
    timer.async_wait([&](error_code ec) {
      if (ec) return;
      timedOut = true;
      if (lookup) lookup->Abandon();
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
    websocket::response_type response;
    auto fail = [&](const std::string& st, error_code ec) {
      stage = st;
      result = ec;
      timer.cancel();
    };
    auto wsHandshake = [&] {
      std::string hostHeader = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
      if (url.port != (url.tls ? "443" : "80")) hostHeader += ":" + url.port;
      ws_.async_handshake(response, hostHeader, url.target, [&](error_code ec) { fail("handshake", ec); });
    };
    uint16_t port = 0;
    if (auto [end, ec] = std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);
        ec != std::errc() || end != url.port.data() + url.port.size())
      return utils::Fail("dial tcp: address " + url.HostPort() + ": invalid port");
    auto connect = [&, port](PendingLookup::Result addrs) {
      if (timedOut) return;
      if (!addrs) {
        lookupError_ = addrs.error().message;
        return fail("lookup", asio::error::host_not_found);
      }
      endpoints_.clear();
      for (const auto& a : *addrs) {
        error_code bad;
        auto ip = asio::ip::make_address(a, bad);
        if (!bad) endpoints_.emplace_back(ip, port);
      }
      if (endpoints_.empty()) {
        lookupError_ = "dial tcp: lookup " + url.host + ": no such host";
        return fail("lookup", asio::error::host_not_found);
      }
      beast::get_lowest_layer(ws_).async_connect(endpoints_, [&](error_code ec2, const tcp::endpoint& ep) {
        if (ec2) return fail("connect", ec2);
        remote_ = Endpoint(ep);
        error_code ignored;
        auto& sock = beast::get_lowest_layer(ws_).socket();
        local_ = Endpoint(sock.local_endpoint(ignored));
        sock.set_option(asio::socket_base::keep_alive(true), ignored);
        // Small writes (a handshake's last flight, a frame, a pong) go out
        // at once: Nagle would hold each behind the peer's delayed ACK, a
        // round trip on a slow link.
        sock.set_option(tcp::no_delay(true), ignored);
        if constexpr (std::is_same_v<Next, beast::ssl_stream<beast::tcp_stream>>) {
          if (auto st = tls.ApplyHost(ws_.next_layer().native_handle(), url.host); !st) {
            stage = "tls-setup";
            setupError_ = st.error().message;
            result = asio::error::invalid_argument;
            timer.cancel();
            return;
          }
          ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [&](error_code ec3) {
            if (ec3) return fail("tls", ec3);
            wsHandshake();
          });
        } else {
          wsHandshake();
        }
      });
    };
    error_code notNumeric;
    if (auto ip = asio::ip::make_address(url.host, notNumeric); !notNumeric) {
      asio::post(io_, [connect, a = ip.to_string()] { connect(std::vector<std::string>{a}); });
    } else {
      utils::Status started;
      lookup = PendingLookup::Start(utils::LookUpHost, url.host, io_, connect, started);
      if (!started) return started;
    }
    io_.run();
    if (lookup) lookup->Abandon();
    io_.restart();
    if (timedOut) return utils::Fail("dial tcp " + url.HostPort() + ": i/o timeout");
    if (result) return utils::Fail(DialError(stage, result, url));
    std::ostringstream os;
    os << response.base();
    response_ = os.str();

    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(20);  // also bounds the close handshake
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(hooks_.readLimit);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(hooks_.writeBuffer);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::string data(payload);
      if (kind != websocket::frame_type::close) ArmDeadline();
      if (kind == websocket::frame_type::ping) {
        if (hooks_.onPing) hooks_.onPing(data);
      } else if (kind == websocket::frame_type::pong) {
        if (hooks_.onPong) hooks_.onPong(data);
      }
    });
    work_.emplace(io_.get_executor());
    try {
      ioThread_ = utils::Thread(hooks_.threadName, [this] { io_.run(); });
    } catch (const std::system_error& e) {
      work_.reset();
      return utils::Fail(std::string("cannot start the session's task: ") + e.what());
    }
    return {};
  }

  utils::Expected<std::string> Read() override {
    auto f = ReadFrame();
    if (!f) return std::unexpected(f.error());
    return std::move(f->data);
  }

  utils::Expected<Frame> ReadFrame() override {
    std::promise<std::pair<error_code, Frame>> done;
    auto fut = done.get_future();
    asio::post(io_, [this, &done] {
      readBuffer_.clear();
      ArmDeadline();
      ws_.async_read(readBuffer_, [this, &done](error_code ec, size_t) {
        Frame f;
        if (!ec) f = Frame{beast::buffers_to_string(readBuffer_.data()), ws_.got_binary()};
        done.set_value({ec, std::move(f)});
      });
    });
    auto [ec, frame] = fut.get();
    if (ec) return utils::Fail(ReadError(ec));
    return std::move(frame);
  }

  utils::Status Write(const std::string& text) override { return WriteMessage(text, false); }
  utils::Status WriteBinary(const std::string& data) override { return WriteMessage(data, true); }

  void ExtendReadDeadline() override {
    // Called on the I/O task (from the ping and pong hooks) or posted to it.
    if (ioThread_.Id() == std::this_thread::get_id()) {
      ArmDeadline();
    } else {
      asio::post(io_, [this] { ArmDeadline(); });
    }
  }

  void CloseNow() override {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(io_, [this, &done] {
      Shutdown();
      done.set_value();
    });
    fut.wait();
  }

  std::string RemoteAddr() const override { return remote_; }
  std::string HandshakeResponse() const override { return response_; }

 private:
  // Every write goes through one queue served by the I/O task, a message
  // at a time (the stream takes one write at a time).  A blocking write
  // waits for its own completion; a queued one only for room.  The I/O
  // task is woken when the queue goes from idle to busy, a writer waiting
  // for room when the task takes the queue: one wake-up each way per batch
  // instead of a hand-over and a wake-up per message.  At most twice the
  // limit wait (the queue and the batch taken from it).
  struct Waiter {
    bool done = false;
    error_code ec;
  };
  struct Pending {
    std::string owned;      // a queued message's bytes
    std::string_view data;  // a blocking writer's own bytes
    bool binary = false;
    Waiter* waiter = nullptr;  // none for a queued message
  };
  static constexpr size_t kQueueLimit = 8;

  utils::Status WriteError(error_code ec) {
    if (closedByUs_) return utils::Fail("write tcp " + local_ + "->" + remote_ + ": use of closed network connection");
    return utils::Fail("write tcp " + local_ + "->" + remote_ + ": " + ec.message());
  }

  // Under qmu_: queues `p`, starting the I/O task's writing when it is idle.
  void EnqueueLocked(Pending p) {
    queue_.push_back(std::move(p));
    if (!writing_) {
      writing_ = true;
      asio::post(io_, [this] { WriteNext(); });
    }
  }

  utils::Status WriteMessage(const std::string& data, bool binary) {
    Waiter w;
    std::unique_lock lk(qmu_);
    if (writeFailed_) return WriteError(*writeFailed_);
    EnqueueLocked(Pending{{}, data, binary, &w});
    written_.wait(lk, [&] { return w.done; });
    if (w.ec) return WriteError(w.ec);
    return {};
  }

  utils::Status QueueBinary(std::string data) override {
    std::unique_lock lk(qmu_);
    if (!writeFailed_ && queue_.size() >= kQueueLimit) {
      roomWanted_ = true;
      room_.wait(lk, [&] { return writeFailed_ || queue_.size() < kQueueLimit; });
    }
    if (writeFailed_) return WriteError(*writeFailed_);
    EnqueueLocked(Pending{std::move(data), {}, true, nullptr});
    return {};
  }

  std::chrono::steady_clock::time_point LastWritten() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastWritten_.load()));
  }

  // On the I/O task: starts writing the next message, or goes idle.  The
  // queue is taken whole, so that the writers' lock is taken once a batch.
  void WriteNext() {
    if (batch_.empty()) {
      std::lock_guard lk(qmu_);
      if (queue_.empty() || writeFailed_) {
        writing_ = false;
        return;
      }
      batch_.swap(queue_);
      if (roomWanted_) {
        roomWanted_ = false;
        room_.notify_all();
      }
    }
    current_ = std::move(batch_.front());
    batch_.pop_front();
    if (!current_.waiter) current_.data = current_.owned;
    ws_.binary(current_.binary);
    ws_.async_write(asio::buffer(current_.data.data(), current_.data.size()),
                    [this](error_code ec, size_t) { Written(ec); });
  }

  void Written(error_code ec) {
    if (!ec) lastWritten_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    if (current_.waiter || ec) {
      std::lock_guard lk(qmu_);
      if (current_.waiter) {
        current_.waiter->done = true;
        current_.waiter->ec = ec;
      }
      if (ec) {
        // The stream is broken: nothing queued is written, every writer
        // learns why.
        writeFailed_ = ec;
        for (auto* q : {&batch_, &queue_})
          for (auto& p : *q)
            if (p.waiter) {
              p.waiter->done = true;
              p.waiter->ec = ec;
            }
        batch_.clear();
        queue_.clear();
        writing_ = false;
        room_.notify_all();
      }
      written_.notify_all();
    }
    current_ = Pending{};
    if (!ec) WriteNext();
  }

  void ArmDeadline() {
    if (hooks_.timeout.count() <= 0) return;
    deadline_.expires_after(hooks_.timeout);
    deadline_.async_wait([this](error_code ec) {
      if (ec) return;
      timedOut_ = true;
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  void Shutdown() {
    closedByUs_ = true;
    deadline_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::string ReadError(error_code ec) {
    std::string prefix = "read tcp " + local_ + "->" + remote_ + ": ";
    if (timedOut_) return prefix + "i/o timeout";
    if (closedByUs_) return prefix + "use of closed network connection";
    if (ec == websocket::error::closed) return CloseText(ws_.reason().code, std::string(ws_.reason().reason.data(), ws_.reason().reason.size()));
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
      return "websocket: read limit exceeded";
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset)
      return CloseText(1006, "unexpected EOF");
    return prefix + ec.message();
  }

  std::string DialError(const std::string& stage, error_code ec, const WsUrl& url) {
    if (stage == "lookup") return lookupError_;
    if (stage == "connect") {
      std::string m = ec.message();
      if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
      return "dial tcp " + url.HostPort() + ": connect: " + m;
    }
    if (stage == "tls-setup") return setupError_;
    if (stage == "tls") {
      if constexpr (std::is_same_v<Next, beast::ssl_stream<beast::tcp_stream>>) {
        long v = SSL_get_verify_result(ws_.next_layer().native_handle());
        if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH)
          return "tls: failed to verify certificate: x509: certificate is not valid for " + url.host;
        if (v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || v == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
            v == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT)
          return "tls: failed to verify certificate: x509: certificate signed by unknown authority";
        if (v != X509_V_OK) return std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(v);
      }
      return "tls: " + ec.message();
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
    return "websocket: bad handshake";
  }

  SessionHooks hooks_;
  asio::io_context io_{1};
  websocket::stream<Next> ws_;
  asio::steady_timer deadline_;
  beast::flat_buffer readBuffer_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  utils::Thread ioThread_;
  std::atomic<bool> timedOut_{false};  // set on the I/O task, read by the caller of Read and Write
  std::atomic<bool> closedByUs_{false};
  std::mutex qmu_;  // the write queue below
  std::condition_variable room_, written_;
  std::deque<Pending> queue_;
  std::deque<Pending> batch_;  // taken from the queue, written next; the I/O task's own
  Pending current_;            // being written; the I/O task's own
  bool writing_ = false;       // a write is out or about to start
  bool roomWanted_ = false;    // a queued writer waits for room
  std::optional<error_code> writeFailed_;
  std::atomic<std::chrono::steady_clock::rep> lastWritten_{0};
  std::string local_, remote_, response_, setupError_, lookupError_;
  std::vector<tcp::endpoint> endpoints_;
};

// The TLS context outlives the stream that refers to it.
class TlsSession : public SessionImpl<beast::ssl_stream<beast::tcp_stream>> {
 public:
  TlsSession(SessionHooks hooks, std::unique_ptr<asio::ssl::context> ctx)
      : SessionImpl(std::move(hooks), *ctx), ctx_(std::move(ctx)) {}

 private:
  std::unique_ptr<asio::ssl::context> ctx_;
};

}  // namespace

namespace {

utils::Expected<std::shared_ptr<Session>> DialOrThrow(const WsUrl& url, const utils::TlsConfig& tls,
                                                      std::chrono::seconds handshakeLimit, SessionHooks hooks) {
  if (url.tls) {
    auto shared = utils::SharedClientContext(tls);
    if (!shared) return std::unexpected(shared.error());
    auto ctx = std::make_unique<asio::ssl::context>(*shared);
    auto s = std::make_shared<TlsSession>(std::move(hooks), std::move(ctx));
    if (auto r = s->Open(url, tls, handshakeLimit); !r) return std::unexpected(r.error());
    return s;
  }
  auto s = std::make_shared<SessionImpl<beast::tcp_stream>>(std::move(hooks));
  if (auto r = s->Open(url, tls, handshakeLimit); !r) return std::unexpected(r.error());
  return s;
}

}  // namespace

utils::Expected<std::shared_ptr<Session>> Dial(const WsUrl& url, const utils::TlsConfig& tls,
                                               std::chrono::seconds handshakeLimit, SessionHooks hooks) {
  // Boost reports what it cannot get (a task for the name lookup, memory)
  // by throwing: such an attempt fails like any other.
  try {
    return DialOrThrow(url, tls, handshakeLimit, std::move(hooks));
  } catch (const std::exception& e) {
    return utils::Fail(std::string("cannot start the session's task: ") + e.what());
  }
}

}  // namespace conn
