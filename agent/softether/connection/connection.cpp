#include "softether/connection/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "softether/connection/log.h"
#include "utils/lookup.h"
#include "utils/select.h"
#include "utils/sigpipe.h"
#include "utils/thread.h"

namespace connection {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t readSize = 1024;
constexpr auto dialPause = 1s;
constexpr auto redialPause = 5s;

std::string sslReason(const char* op) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(op) + ": " + (errno ? std::strerror(errno) : "EOF");
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(op) + ": " + buf;
}

// One established TLS connection.  The socket is non-blocking once the TLS
// handshake is done; `mu` keeps the reader's and the writers' use of the
// OpenSSL object apart.
struct tlsConn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::mutex mu;
  utils::StopSignal closing;  // raised with the shutdown of ReDial / StopDial
  void Close() {
    closing.Stop();
    ::shutdown(fd, SHUT_RDWR);
  }
  ~tlsConn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

class localConn final : public Connector {
 public:
  explicit localConn(std::string hostIpPort)
      : hostIpPort_(std::move(hostIpPort)), dataRead_(utils::MakeChan<Chunk>(0)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // The bridge's certificate is its own self-made one: not verified.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  }
  ~localConn() override {
    StopDial();
    SSL_CTX_free(ctx_);
  }

  void Dial(Callback callBack) override {
    std::lock_guard lk(mu_);
    if (task_.Joinable() || stop_.Stopped()) return;
    callBack_ = std::move(callBack);
    // Without its task the connection is never made: the caller's wait for
    // it runs out, and a later Dial tries again.
    auto task = utils::StartThread("se-conn", [this] { dial(); });
    if (!task) return Errorf("Error while connecting to SoftEther: %v", task.error());
    task_ = std::move(*task);
  }

  void ReDial() override {
    std::lock_guard lk(mu_);
    if (current_) current_->Close();
  }

  utils::ChanPtr<Chunk> ReadData() override {
    std::lock_guard lk(mu_);
    return dataRead_;
  }

  void StopDial() override {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      stopping_ = true;
      stop_.Stop();
      if (current_) current_->Close();
      if (dialFd_ >= 0) ::shutdown(dialFd_, SHUT_RDWR);
    }
    task_.Join();
    std::vector<utils::Thread> callbacks;
    {
      std::lock_guard lk(mu_);
      dataRead_->Close();
      callbacks.swap(callbacks_);
    }
    // The handshake tasks end once their queue is closed or the stop is seen.
    for (auto& t : callbacks) t.Join();
  }

  utils::Status WriteData(std::string_view data) override {
    std::shared_ptr<tlsConn> c;
    {
      std::lock_guard lk(mu_);
      c = current_;
    }
    if (!c) return utils::Fail("write: not connected");
    utils::NoSigPipe guard;
    while (!data.empty()) {
      std::unique_lock lk(c->mu);
      ERR_clear_error();
      errno = 0;
      std::size_t n = 0;
      int rc = SSL_write_ex(c->ssl, data.data(), data.size(), &n);
      if (rc == 1) {
        data.remove_prefix(n);
        continue;
      }
      int err = SSL_get_error(c->ssl, rc);
      if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return utils::Fail(sslReason("write"));
      lk.unlock();
      pollfd p{c->fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, err == SSL_ERROR_WANT_WRITE ? 1000 : 10);
      if (stop_.Stopped()) return utils::Fail("write: connection stopped");
    }
    return {};
  }

 private:
  // The connection task: dial, read until the connection ends, pause, again.
  void dial() {
    // OpenSSL may write while reading (TLS 1.3 key updates): a broken
    // connection must not raise SIGPIPE in this task.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_.Stopped()) {
      auto c = connect();
      if (!c) {
        if (stop_.Stopped()) break;
        Errorf("Error while connecting to SoftEther: %v", c.error());
        stop_.WaitFor(dialPause);
        continue;
      }
      Infof("Connected to SoftEther.");
      auto res = readData(*c);
      {
        std::lock_guard lk(mu_);
        current_.reset();
      }
      if (!res && !stop_.Stopped()) Errorf("Failed to read: %v", res.error());
      stop_.WaitFor(redialPause);
    }
  }

  utils::Expected<std::shared_ptr<tlsConn>> connect() {
    auto colon = hostIpPort_.rfind(':');
    const std::string host = hostIpPort_.substr(0, colon), port = hostIpPort_.substr(colon + 1);
    auto addrs = utils::LookUpHost(host);
    if (!addrs) return std::unexpected(addrs.error());
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    const int portNumber = std::atoi(port.c_str());
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (addrs->empty()) return utils::Fail("dial tcp: lookup " + host + ": no such host");
    if (::inet_pton(AF_INET, addrs->front().c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(portNumber));
      addrLen = sizeof *v4;
    } else if (::inet_pton(AF_INET6, addrs->front().c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(portNumber));
      addrLen = sizeof *v6;
    } else {
      return utils::Fail("dial tcp: lookup " + host + ": no such host");
    }
    auto c = std::make_shared<tlsConn>();
    c->fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0) return std::unexpected(utils::SysError("dial tcp", hostIpPort_));
    {
      std::lock_guard lk(mu_);
      if (stop_.Stopped()) return utils::Fail("stopped");
      dialFd_ = c->fd;
    }
    int rc = ::connect(c->fd, reinterpret_cast<const sockaddr*>(&addr), addrLen);
    int err = errno;
    auto clearDialFd = [this] {
      std::lock_guard lk(mu_);
      dialFd_ = -1;
    };
    if (rc != 0) {
      clearDialFd();
      return std::unexpected(utils::SysError("dial tcp", hostIpPort_ + ": connect", err));
    }
    int one = 1, period = 1;
    ::setsockopt(c->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(c->fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(c->fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    // Each administration call is a small request awaiting its answer:
    // Nagle would hold its last segment for the bridge's delayed ACK.
    ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->ssl = SSL_new(ctx_);
    SSL_set_fd(c->ssl, c->fd);
    ERR_clear_error();
    errno = 0;
    int hs;
    {
      utils::NoSigPipe guard;
      hs = SSL_connect(c->ssl);
    }
    clearDialFd();
    if (hs != 1) return utils::Fail(sslReason("tls handshake"));
    if (stop_.Stopped()) return utils::Fail("stopped");
    int flags = ::fcntl(c->fd, F_GETFL);
    ::fcntl(c->fd, F_SETFL, flags | O_NONBLOCK);
    std::lock_guard lk(mu_);
    current_ = c;
    return c;
  }

  // The reader: starts the callback for this connection, then hands every
  // chunk over.  Its queue is closed when it ends, and the next connection
  // gets a fresh one.
  utils::Status readData(const std::shared_ptr<tlsConn>& c) {
    utils::ChanPtr<Chunk> out;
    {
      std::lock_guard lk(mu_);
      if (dataRead_->Closed()) dataRead_ = utils::MakeChan<Chunk>(0);
      out = dataRead_;
      if (callBack_) {
        // A connection nobody opens is useless: dropped, and dialled again.
        auto t = utils::StartThread("se-handshake", callBack_);
        if (!t) {
          out->Close();
          return std::unexpected(t.error());
        }
        callbacks_.push_back(std::move(*t));
      }
    }
    utils::Status result;
    char buf[readSize];
    while (true) {
      std::unique_lock lk(c->mu);
      ERR_clear_error();
      errno = 0;
      std::size_t n = 0;
      int rc = SSL_read_ex(c->ssl, buf, sizeof buf, &n);
      int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, rc);
      std::string reason;
      if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        reason = err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0) ? "EOF" : sslReason("read");
      lk.unlock();
      if (rc == 1) {
        // A chunk nobody takes must not keep a closed connection alive.
        bool stopped = false, closed = false;
        utils::Select sel;
        sel.OnSend(out, Chunk(buf, n), [] {});
        sel.OnRecv(stop_.C(), [&] { stopped = true; });
        sel.OnRecv(c->closing.C(), [&] { closed = true; });
        sel.Wait();
        if (stopped) break;
        if (closed) {
          result = utils::Fail("use of closed network connection");
          break;
        }
        continue;
      }
      if (!reason.empty()) {
        result = utils::Fail(reason);
        break;
      }
      if (stop_.Stopped()) break;
      pollfd p{c->fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, -1);  // woken by data, or by the shutdown of ReDial / StopDial
    }
    out->Close();
    return result;
  }

  const std::string hostIpPort_;
  SSL_CTX* ctx_ = nullptr;
  utils::StopSignal stop_;
  std::mutex mu_;  // guards the fields below
  bool stopping_ = false;
  Callback callBack_;
  utils::ChanPtr<Chunk> dataRead_;
  std::shared_ptr<tlsConn> current_;
  int dialFd_ = -1;
  utils::Thread task_;
  std::vector<utils::Thread> callbacks_;
};

}  // namespace

std::unique_ptr<Connector> InitializeDial(const std::string& hostIpPort) {
  return std::make_unique<localConn>(hostIpPort);
}

}  // namespace connection
