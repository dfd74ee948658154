#include "api/apiService.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/agentInfo.h"
#include "msg/json.h"
#include "syslogger/syslogger.h"
#include "utils/devpath.h"
#include "utils/readfile.h"
#include "utils/thread.h"

namespace api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Address {
  std::string scheme, host, path;
};

utils::Expected<Address> ParseAddress(const std::string& addr) {
  Address a;
  std::string rest = addr;
  if (auto colon = addr.find(':'); colon != std::string::npos) {
    std::string scheme = addr.substr(0, colon);
    bool valid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (!valid && (scheme.empty() || scheme.find('/') == std::string::npos))
      return utils::Fail("parse " + msg::WriteJson(addr) + ": missing protocol scheme");
    if (valid) {
      a.scheme = scheme;
      for (auto& c : a.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rest = addr.substr(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    a.host = rest.substr(0, slash);
    a.path = slash == std::string::npos ? "" : rest.substr(slash);
  } else {
    a.path = rest;
  }
  return a;
}

// Connection tasks at most, and how long a kept-alive connection may sit
// idle between requests, and a request or its answer may take, before the
// connection is closed and its task freed.
constexpr int kMaxConnections = 32;
constexpr int kIdleMillis = 30'000;

// Waits until the peer sends something (or hangs up); false when it stays
// silent for the idle limit.
bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, kIdleMillis);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

// A connection's socket whose reads and writes wait at most until a
// deadline: a peer that stops half-way through a request, or stops taking
// its answer, loses the connection instead of holding its task for good.
class BoundedStream {
 public:
  explicit BoundedStream(int fd) : fd_(fd) {}

  void Limit() { deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleMillis); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    asio::mutable_buffer b = First<asio::mutable_buffer>(buffers);
    if (b.size() == 0) return 0;
    std::size_t n = Transfer(POLLIN, ec, [&] { return ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT); });
    if (!ec && n == 0) ec = asio::error::eof;
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    asio::const_buffer b = First<asio::const_buffer>(buffers);
    if (b.size() == 0) return 0;
    return Transfer(POLLOUT, ec, [&] { return ::send(fd_, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer First(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  template <class Op>
  std::size_t Transfer(short events, beast::error_code& ec, Op op) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      pollfd p{fd_, events, 0};
      int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      ssize_t n = r < 0 ? -1 : op();
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      ec.assign(errno, beast::system_category());
      return 0;
    }
  }

  int fd_;
  std::chrono::steady_clock::time_point deadline_;
};

void Serve(int fd) {
  BoundedStream stream(fd);
  beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0 && !WaitReadable(fd)) return;
    http::request<http::string_body> req;
    beast::error_code ec;
    stream.Limit();
    http::read(stream, buffer, req, ec);
    if (ec) return;
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    std::string target(req.target());
    if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
    if (target == "/status" || target == "/logs") {
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json; charset=utf-8");
      res.body() = target == "/status" ? StatusBody() : LogsBody();
    } else {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "404 page not found\n";
    }
    if (req.method() == http::verb::head) {
      // The headers announce the body's length; a HEAD answer carries none.
      const auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    } else {
      res.prepare_payload();
    }
    stream.Limit();
    http::write(stream, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

// Counts the connection tasks; the accept loop waits for a free one.
class Slots {
 public:
  void Acquire() {
    std::unique_lock lk(mu_);
    freed_.wait(lk, [this] { return used_ < kMaxConnections; });
    ++used_;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      --used_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  int used_ = 0;
};


// Pause after a failed accept: out of descriptors or memory, an accept fails
// at once until a connection ends and frees one.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Accepts connections for the life of the process; each connection is
// served on a short-lived task of its own, at most kMaxConnections at once.
// The listener never gives up: a failed accept is logged (once until the next
// success) and retried after a pause.  Every task holds the I/O context its
// socket belongs to, so nothing it uses is freed before it ends.
template <class Protocol>
[[noreturn]] void AcceptLoop(std::shared_ptr<asio::io_context> io,
                             std::shared_ptr<typename Protocol::acceptor> acceptor) {
  auto slots = std::make_shared<Slots>();
  std::string lastFailure;
  for (;;) {
    slots->Acquire();
    typename Protocol::socket sock(*io);
    beast::error_code ec;
    acceptor->accept(sock, ec);
    if (ec) {
      slots->Release();
      if (ec.message() != lastFailure) syslogger::Error("Failed to serve HTTP request: ", ec.message());
      lastFailure = ec.message();
      std::this_thread::sleep_for(kAcceptRetry);
      continue;
    }
    lastFailure.clear();
    auto task = [s = std::move(sock), slots, io]() mutable {
      ServeConnection(s.native_handle());  // the socket is closed when the task ends
      slots->Release();
    };
    try {
      utils::Thread("api-conn", std::move(task)).Detach();
    } catch (const std::system_error& e) {
      // No task to be had: this connection is closed unanswered.
      syslogger::Error("Failed to serve HTTP request: ", e.what());
      slots->Release();
    }
  }
}

}  // namespace

void ServeConnection(int fd) {
  try {
    Serve(fd);
  } catch (const std::exception& e) {
    syslogger::Error("Failed to serve HTTP request: ", e.what());
  } catch (...) {
    syslogger::Error("Failed to serve HTTP request: unknown failure");
  }
}

std::string StatusBody() { return ReadAgentInfo().Compact(); }

std::string LogsBody() {
  std::string path = utils::DevicePath("/vlmr/logs/messages");
  std::string logs, err;
  if (auto content = utils::ReadWholeFile(path)) {
    logs = std::move(*content);
  } else {
    err = content.error().message;
    syslogger::Errorf("Failed to read logs: %v", err);
  }
  return msg::WriteJson(nlohmann::json{{"logs", msg::ValidUtf8(logs)}, {"stderr", err}});
}

utils::Status StartApiService(const std::string& addr) {
  auto parsed = ParseAddress(addr);
  if (!parsed) {
    syslogger::Errorf("Failed to parse address %s", addr);
    return std::unexpected(parsed.error());
  }
  Address a = *parsed;
  syslogger::Infof("Parsed URL scheme=%s host=%s path=%s", a.scheme, a.host, a.path);
  if (a.scheme != "tcp" && a.scheme != "" && a.scheme != "unix") return utils::Fail("Invalid protocol " + a.scheme);
  if (a.scheme == "unix") {
    // The built-in default lives on the device; an address given explicitly is used as it is.
    if (a.path == "/var/run/agent.sock") a.path = utils::DevicePath(a.path);
    std::error_code ignored;
    std::filesystem::remove(a.path, ignored);
  }
  auto serve = [a] {
    syslogger::Info("Successfully started local server");
    auto io = std::make_shared<asio::io_context>();
    beast::error_code ec;
    if (a.scheme == "unix") {
      using P = asio::local::stream_protocol;
      auto acc = std::make_shared<P::acceptor>(*io);
      acc->open(P(), ec);
      if (!ec) acc->bind(P::endpoint(a.path), ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        syslogger::Error("Failed to open unix socket: ", ec.message());
        return;
      }
      AcceptLoop<P>(io, acc);
    } else {
      using P = asio::ip::tcp;
      std::string host = a.host, port = "80";
      if (auto c = a.host.rfind(':'); c != std::string::npos) host = a.host.substr(0, c), port = a.host.substr(c + 1);
      if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
      auto acc = std::make_shared<P::acceptor>(*io);
      P::resolver resolver(*io);
      auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port, ec);
      if (!ec && !results.empty()) {
        auto ep = results.begin()->endpoint();
        acc->open(ep.protocol(), ec);
        if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acc->bind(ep, ec);
        if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      }
      if (ec) {
        syslogger::Error("Failed to open unix socket: ", ec.message());
        return;
      }
      AcceptLoop<P>(io, acc);
    }
  };
  // The server lives as long as the agent.
  utils::StartWhenPossible("api-server", serve, syslogger::TaskStartFailed).Detach();
  return {};
}

}  // namespace api
