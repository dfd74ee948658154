#include "wssconn/transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "utils/lookup.h"
#include "utils/thread.h"
#include "utils/tlsContext.h"

namespace wssconn {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;
using error_code = boost::system::error_code;

std::string Base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string AcceptFor(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return Base64(md, len);
}

std::string Text(const tcp::endpoint& ep) {
  std::ostringstream os;
  if (ep.address().is_v6()) os << "[" << ep.address().to_string() << "]:" << ep.port();
  else os << ep.address().to_string() << ":" << ep.port();
  return os.str();
}
std::string Text(const unix_socket::endpoint& ep) { return ep.path(); }

std::string Lowered(std::string m) {
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

bool HeaderHas(beast::string_view value, beast::string_view token) {
  std::string v(value), t(token);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v.find(t) != std::string::npos;
}

using conn::PendingLookup;

template <class Lower>
constexpr bool kProxyTls = std::is_same_v<Lower, asio::ssl::stream<tcp::socket>>;

// `Lower`: the connection under the WebSocket's own TLS (if any): a TCP or
// Unix socket, or TLS to an https:// proxy over TCP.
template <class Lower, bool Tls>
class TransportImpl : public Transport {
  using Stream = std::conditional_t<Tls, asio::ssl::stream<Lower>, Lower>;
  using Socket = std::remove_reference_t<decltype(beast::get_lowest_layer(std::declval<Lower&>()))>;

 public:
  // `ctx`: the TLS context (none for plain connections); the stream refers to it.
  explicit TransportImpl(std::unique_ptr<asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), stream_(MakeStream(io_, ctx_.get())), readTimer_(io_), writeTimer_(io_) {}

  ~TransportImpl() override { Stop(); }

 private:
  // Ends the I/O task.
  void Stop() {
    if (!thread_.Joinable()) return;
    asio::post(io_, [this] { Shut(); });
    work_.reset();
    thread_.Join();
  }

 public:
  // Dials and completes the opening handshake on the calling task, all
  // within limits.limit.
  utils::Status Open(const DialTarget& t, const std::optional<Proxy>& proxy, const utils::TlsConfig& tls,
                     const DialLimits& limits) {
    std::string failure;
    asio::steady_timer limit(io_);
    bool expired = false, lookingUp = false;
    std::shared_ptr<PendingLookup> lookup;
    limit.expires_after(limits.limit);
    limit.async_wait([&](error_code ec) {
      if (ec) return;
      expired = true;
      error_code ignored;
      Lowest().close(ignored);
    });
    auto fail = [&](std::string text) {
      failure = std::move(text);
      limit.cancel();
    };
    std::string network = std::is_same_v<Socket, tcp::socket> ? "tcp" : "unix";
    std::string dialed =
        t.unixSocket.empty() ? (proxy ? HostPort(proxy->host, proxy->port) : t.HostPort()) : t.unixSocket;
    auto afterConnect = [&] {
      error_code ignored;
      local_ = Text(Lowest().local_endpoint(ignored));
      remote_ = Text(Lowest().remote_endpoint(ignored));
      if constexpr (std::is_same_v<Socket, tcp::socket>) {
        Lowest().set_option(asio::socket_base::keep_alive(true), ignored);
        // A keystroke's echo or a handshake's last flight must not wait
        // behind the peer's delayed ACK (Nagle): a round trip on a slow link.
        Lowest().set_option(tcp::no_delay(true), ignored);
      }
      if (!proxy) return Secure(t, tls, fail);
      if constexpr (kProxyTls<Lower>)
        return SecureProxy(t, *proxy, tls, fail);
      else
        return Connect(t, *proxy, tls, fail);
    };
    if constexpr (std::is_same_v<Socket, tcp::socket>) {
      std::string host = proxy ? proxy->host : t.host, port = proxy ? proxy->port : t.port;
      uint16_t portNumber = 0;
      if (auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
          ec != std::errc() || end != port.data() + port.size())
        return utils::Fail("dial tcp: address " + HostPort(host, port) + ": invalid port");
      auto connect = [&, host, portNumber](PendingLookup::Result addrs) {
        lookingUp = false;
        if (expired) return;
        if (!addrs) return fail(addrs.error().message);
        std::vector<tcp::endpoint> endpoints;
        for (const auto& a : *addrs) {
          error_code bad;
          auto ip = asio::ip::make_address(a, bad);
          if (!bad) endpoints.emplace_back(ip, portNumber);
        }
        if (endpoints.empty()) return fail("dial tcp: lookup " + host + ": no such host");
        endpoints_ = std::move(endpoints);
        asio::async_connect(Lowest(), endpoints_, [&](error_code ec, const tcp::endpoint&) {
          if (ec) return fail("dial tcp " + dialed + ": connect: " + Lowered(ec.message()));
          afterConnect();
        });
      };
      error_code notNumeric;
      auto ip = asio::ip::make_address(host, notNumeric);
      if (!notNumeric) {
        asio::post(io_, [connect, a = ip.to_string()] { connect(std::vector<std::string>{a}); });
      } else {
        utils::Status started;
        lookingUp = true;
        lookup = PendingLookup::Start(limits.lookup, host, io_, connect, started);
        if (!started) return started;
      }
    } else {
      Lowest().async_connect(unix_socket::endpoint(t.unixSocket), [&](error_code ec) {
        if (ec) return fail("dial unix " + dialed + ": connect: " + Lowered(ec.message()));
        afterConnect();
      });
    }
    io_.run();
    if (lookup) lookup->Abandon();
    io_.restart();
    if (expired && lookingUp)
      return utils::Fail("dial tcp: lookup " + (proxy ? proxy->host : t.host) + ": i/o timeout");
    if (expired) return utils::Fail("dial " + network + " " + dialed + ": i/o timeout");
    if (!failure.empty()) return utils::Fail(failure);
    work_.emplace(io_.get_executor());
    try {
      thread_ = utils::Thread("wss-io", [this] { io_.run(); });
    } catch (const std::exception& e) {
      work_.reset();
      return utils::Fail(std::string("cannot start the connection's task: ") + e.what());
    }
    return {};
  }

  std::expected<std::string, ReadFailure> ReadSome() override {
    if (!leftover_.empty()) return std::exchange(leftover_, {});
    std::promise<std::pair<error_code, size_t>> done;
    auto fut = done.get_future();
    asio::post(io_, [this, &done] {
      if (shut_) return done.set_value({asio::error::bad_descriptor, 0});
      stream_.async_read_some(asio::buffer(readBuf_), [&done](error_code ec, size_t n) { done.set_value({ec, n}); });
    });
    auto [ec, n] = fut.get();
    if (n > 0) return std::string(readBuf_.data(), n);
    std::string prefix = "read " + Network() + " " + local_ + "->" + remote_ + ": ";
    if (readTimedOut_) return std::unexpected(ReadFailure{ReadFailure::TimedOut, prefix + "i/o timeout"});
    if (shut_) return std::unexpected(ReadFailure{ReadFailure::ClosedByUs, prefix + "use of closed network connection"});
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      return std::unexpected(ReadFailure{ReadFailure::EndOfInput, "EOF"});
    return std::unexpected(ReadFailure{ReadFailure::Other, prefix + Lowered(ec.message())});
  }

  utils::Status Write(std::string bytes, std::chrono::steady_clock::duration limit) override {
    std::promise<utils::Status> done;
    auto fut = done.get_future();
    WriteAsync(std::move(bytes), limit, [&done](utils::Status st) { done.set_value(std::move(st)); });
    return fut.get();
  }

  void WriteAsync(std::string bytes, std::chrono::steady_clock::duration limit,
                  std::function<void(utils::Status)> done) override {
    auto op = std::make_shared<WriteOp>(std::move(bytes), limit, std::move(done));
    asio::post(io_, [this, op] {
      writes_.push_back(op);
      NextWrite();
    });
  }

  void Post(std::function<void()> fn) override { asio::post(io_, std::move(fn)); }

  void At(std::chrono::steady_clock::time_point when, std::function<void(bool)> fn) override {
    asio::post(io_, [this, when, fn = std::move(fn)] {
      if (shut_) return fn(false);
      auto timer = std::make_shared<asio::steady_timer>(io_, when);
      timers_.insert(timer);
      timer->async_wait([this, timer, fn](error_code ec) {
        timers_.erase(timer);
        fn(!ec && !shut_);
      });
    });
  }

  void SetReadDeadline(std::chrono::steady_clock::duration fromNow) override {
    asio::post(io_, [this, fromNow] {
      if (shut_) return;
      // An expiry of an earlier deadline may already be queued: moving the
      // deadline does not recall it, the generation does.
      const uint64_t generation = ++readDeadlines_;
      readTimer_.expires_after(fromNow);
      readTimer_.async_wait([this, generation](error_code ec) {
        if (ec || generation != readDeadlines_) return;
        readTimedOut_ = true;
        Shut();
      });
    });
  }

  void Close() override {
    if (io_.get_executor().running_in_this_thread()) return Shut();
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(io_, [this, &done] {
      Shut();
      done.set_value();
    });
    fut.wait();
  }

  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

 private:
  struct WriteOp {
    WriteOp(std::string b, std::chrono::steady_clock::duration l, std::function<void(utils::Status)> d)
        : bytes(std::move(b)), limit(l), done(std::move(d)) {}
    std::string bytes;
    std::chrono::steady_clock::duration limit;
    std::function<void(utils::Status)> done;
    bool timedOut = false;
  };

  // On the I/O task: the result of a write that ended with `ec`.
  void Finish(WriteOp& op, error_code ec) {
    if (!ec) return op.done({});
    std::string prefix = "write " + Network() + " " + local_ + "->" + remote_ + ": ";
    if (op.timedOut) return op.done(utils::Fail(prefix + "i/o timeout"));
    if (shut_) return op.done(utils::Fail(prefix + "use of closed network connection"));
    op.done(utils::Fail(prefix + Lowered(ec.message())));
  }

  // io_ is declared before stream_, so it exists when stream_ is built.
  static Lower MakeLower(asio::io_context& io, asio::ssl::context* ctx) {
    if constexpr (kProxyTls<Lower>)
      return Lower(io, *ctx);
    else
      return Lower(io);
  }
  static Stream MakeStream(asio::io_context& io, asio::ssl::context* ctx) {
    if constexpr (Tls)
      return Stream(MakeLower(io, ctx), *ctx);
    else
      return MakeLower(io, ctx);
  }

  static std::string HostPort(const std::string& host, const std::string& port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }
  static std::string Network() { return std::is_same_v<Socket, tcp::socket> ? "tcp" : "unix"; }

  Socket& Lowest() { return beast::get_lowest_layer(stream_); }

  // Where the proxy's CONNECT goes: under the WebSocket's own TLS.
  Lower& ProxyLayer() {
    if constexpr (Tls) return stream_.next_layer();
    else return stream_;
  }

  // TLS to an https:// proxy, checked as any server is: against the trusted
  // roots, under the proxy's host name.
  template <class Fail>
  void SecureProxy(const DialTarget& t, const Proxy& p, const utils::TlsConfig& tls, Fail& fail) {
    if constexpr (kProxyTls<Lower>) {
      if (auto st = tls.ApplyHost(ProxyLayer().native_handle(), p.host); !st) return fail(st.error().message);
      ProxyLayer().async_handshake(asio::ssl::stream_base::client, [this, &t, &p, &tls, &fail](error_code ec) {
        if (ec) return fail("proxy: " + TlsError(ProxyLayer().native_handle(), ec, p.host));
        Connect(t, p, tls, fail);
      });
    }
  }

  template <class Fail>
  void Connect(const DialTarget& t, const Proxy& p, const utils::TlsConfig& tls, Fail& fail) {
    auto req = std::make_shared<std::string>("CONNECT " + t.HostPort() + " HTTP/1.1\r\nHost: " + t.HostPort() + "\r\n");
    if (p.auth) {
      const std::string credentials = p.user + ":" + p.password;
      *req += "Proxy-Authorization: Basic " +
              Base64(reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size()) + "\r\n";
    }
    *req += "\r\n";
    asio::async_write(ProxyLayer(), asio::buffer(*req), [this, req, &t, &tls, &fail](error_code ec, size_t) {
      if (ec) return fail("proxy: " + Lowered(ec.message()));
      proxyParser_.emplace();
      proxyParser_->skip(true);
      http::async_read_header(ProxyLayer(), buffer_, *proxyParser_, [this, &t, &tls, &fail](error_code ec2, size_t) {
        if (ec2) return fail("proxy: " + Lowered(ec2.message()));
        auto& res = proxyParser_->get();
        if (res.result_int() != 200) return fail(std::string(res.reason().empty() ? "proxy refused" : res.reason()));
        if (buffer_.size() > 0) return fail("proxy: unexpected data after CONNECT");
        Secure(t, tls, fail);
      });
    });
  }

  template <class Fail>
  void Secure(const DialTarget& t, const utils::TlsConfig& tls, Fail& fail) {
    if constexpr (Tls) {
      // A Unix-socket peer is checked against "localhost": its address is a path.
      std::string name = t.unixSocket.empty() ? t.host : "localhost";
      if (auto st = tls.ApplyHost(stream_.native_handle(), name); !st) return fail(st.error().message);
      stream_.async_handshake(asio::ssl::stream_base::client, [this, &t, &fail, name](error_code ec) {
        if (ec) return fail(TlsError(stream_.native_handle(), ec, name));
        Upgrade(t, fail);
      });
    } else {
      Upgrade(t, fail);
    }
  }

  static std::string TlsError(SSL* ssl, error_code ec, const std::string& host) {
    {
      long v = SSL_get_verify_result(ssl);
      if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return "tls: failed to verify certificate: x509: certificate is not valid for " + host;
      if (v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || v == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
          v == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT)
        return "tls: failed to verify certificate: x509: certificate signed by unknown authority";
      if (v != X509_V_OK) return std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(v);
    }
    return "tls: " + Lowered(ec.message());
  }

  template <class Fail>
  void Upgrade(const DialTarget& t, Fail& fail) {
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    key_ = Base64(nonce, sizeof nonce);
    std::string host = t.host.find(':') != std::string::npos && t.unixSocket.empty() ? "[" + t.host + "]" : t.host;
    if (t.unixSocket.empty() && t.port != (t.tls ? "443" : "80")) host += ":" + t.port;
    auto req = std::make_shared<std::string>("GET " + t.target + " HTTP/1.1\r\nHost: " + host +
                                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                                             key_ + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    asio::async_write(stream_, asio::buffer(*req), [this, req, &fail](error_code ec, size_t) {
      if (ec) return fail(ec == asio::error::eof ? "unexpected EOF" : "websocket: bad handshake");
      parser_.emplace();
      parser_->skip(true);
      http::async_read_header(stream_, buffer_, *parser_, [this, &fail](error_code ec2, size_t) {
        if (ec2) return fail(ec2 == http::error::end_of_stream || ec2 == asio::error::eof ? "unexpected EOF"
                                                                                       : "websocket: bad handshake");
        auto& res = parser_->get();
        if (res.result_int() != 101 || !HeaderHas(res[http::field::upgrade], "websocket") ||
            !HeaderHas(res[http::field::connection], "upgrade") || res["Sec-WebSocket-Accept"] != AcceptFor(key_))
          return fail("websocket: bad handshake");
        auto data = buffer_.data();
        leftover_.assign(static_cast<const char*>(data.data()), data.size());
        fail("");
      });
    });
  }

  void NextWrite() {
    if (writing_ || writes_.empty()) return;
    auto op = writes_.front();
    writes_.pop_front();
    if (shut_) {
      Finish(*op, asio::error::bad_descriptor);
      return NextWrite();
    }
    writing_ = true;
    writing_op_ = op;
    // One timer serves every write.  Cancelling it does not recall an
    // expiry already queued, so an expiry only counts for the write it was
    // set for, and only while that write is still in progress.
    writeTimer_.expires_after(op->limit);
    writeTimer_.async_wait([this, op](error_code ec) {
      if (ec || writing_op_ != op) return;
      op->timedOut = true;
      Shut();
    });
    asio::async_write(stream_, asio::buffer(op->bytes), [this, op](error_code ec, size_t) {
      writing_op_.reset();
      writeTimer_.cancel();
      writing_ = false;
      Finish(*op, ec);
      NextWrite();
    });
  }

  void Shut() {
    shut_ = true;
    readTimer_.cancel();
    for (const auto& t : timers_) t->cancel();
    error_code ignored;
    Lowest().shutdown(Socket::shutdown_both, ignored);
    Lowest().close(ignored);
  }

  asio::io_context io_{1};
  std::unique_ptr<asio::ssl::context> ctx_;
  Stream stream_;
  asio::steady_timer readTimer_, writeTimer_;
  std::vector<tcp::endpoint> endpoints_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::empty_body>> parser_, proxyParser_;
  std::string key_, leftover_, local_, remote_;
  std::array<char, 16384> readBuf_{};
  std::deque<std::shared_ptr<WriteOp>> writes_;
  bool writing_ = false;
  std::shared_ptr<WriteOp> writing_op_;                   // the write the write timer is set for
  std::set<std::shared_ptr<asio::steady_timer>> timers_;  // of At (I/O task only)
  uint64_t readDeadlines_ = 0;                            // SetReadDeadline calls so far (I/O task only)
  std::atomic<bool> shut_{false}, readTimedOut_{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  utils::Thread thread_;
};

template <class T>
utils::Expected<std::unique_ptr<Transport>> Open(const DialTarget& t, const std::optional<Proxy>& proxy,
                                                 const utils::TlsConfig& tls, const DialLimits& limits,
                                                 std::unique_ptr<asio::ssl::context> ctx) {
  // Asio throws when it cannot get what a task needs (the I/O context's
  // own descriptor, a thread): a failed dial too.
  try {
    auto tr = std::make_unique<T>(std::move(ctx));
    if (auto st = tr->Open(t, proxy, tls, limits); !st) return std::unexpected(st.error());
    return std::unique_ptr<Transport>(std::move(tr));
  } catch (const std::exception& e) {
    return utils::Fail(std::string("cannot start the connection's task: ") + e.what());
  }
}

template <bool Tls>
utils::Expected<std::unique_ptr<Transport>> DialWith(const DialTarget& target, const std::optional<Proxy>& proxy,
                                                     const utils::TlsConfig& tls, const DialLimits& limits,
                                                     std::unique_ptr<asio::ssl::context> ctx) {
  if (!target.unixSocket.empty())
    return Open<TransportImpl<unix_socket::socket, Tls>>(target, std::nullopt, tls, limits, std::move(ctx));
  if (proxy && proxy->tls)
    return Open<TransportImpl<asio::ssl::stream<tcp::socket>, Tls>>(target, proxy, tls, limits, std::move(ctx));
  return Open<TransportImpl<tcp::socket, Tls>>(target, proxy, tls, limits, std::move(ctx));
}

}  // namespace

utils::Expected<std::vector<std::string>> SystemLookup(const std::string& host) { return utils::LookUpHost(host); }

utils::Expected<std::unique_ptr<Transport>> Dial(const DialTarget& target, const std::optional<Proxy>& proxy,
                                                 const utils::TlsConfig& tls, DialLimits limits) {
  std::unique_ptr<asio::ssl::context> ctx;
  if (target.tls || (proxy && proxy->tls && target.unixSocket.empty())) {
    auto shared = utils::SharedClientContext(tls);
    if (!shared) return utils::Fail("cannot start the connection's task: " + shared.error().message);
    ctx = std::make_unique<asio::ssl::context>(*shared);
  }
  if (target.tls) return DialWith<true>(target, proxy, tls, limits, std::move(ctx));
  return DialWith<false>(target, proxy, tls, limits, std::move(ctx));
}

}  // namespace wssconn
