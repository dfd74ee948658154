// Sessions dropped by the manager at random points of their registration
// window, with random delays in the tasks that take the connection events:
// every session's first text is its own registration, and the connection
// always comes back.
//
// REGISTRATION_STRESS_SESSIONS raises the number of sessions for a soak.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/agentInfo.h"
#include "conn/conn.h"
#include "main/msgHandler.h"
#include "msg/json.h"
#include "utils/select.h"
#include "utils/thread.h"

namespace agentmain {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

int SessionCount() {
  if (const char* v = std::getenv("REGISTRATION_STRESS_SESSIONS")) return std::max(1, std::atoi(v));
  return 1000;
}

// A random pause of up to `maxMicros`.
void Jitter(std::mt19937& rng, int maxMicros) {
  const int us = std::uniform_int_distribution<int>(0, maxMicros)(rng);
  if (us > maxMicros / 3) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// A manager that drops each session at a random point: at once, after a
// pause, or after the first text.  The session after the last dropped one
// is kept until its first text arrives.
class DroppingManager {
 public:
  explicit DroppingManager(int drops) : drops_(drops), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    server_ = utils::Thread("test-manager", [this] { Serve(); });
  }
  ~DroppingManager() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    server_.Join();
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

  // Waits until the kept session's first text arrived (true), or until no
  // new session came for `stall` (false): the run's length depends on the
  // machine (an emulated one takes minutes), its progress must not stop.
  bool WaitDone(std::chrono::seconds stall) {
    std::unique_lock lk(mu_);
    while (!done_) {
      const int seen = sessions_;
      if (!cv_.wait_for(lk, stall, [&] { return done_ || sessions_ != seen; })) return false;
    }
    return true;
  }

  std::vector<std::string> Failures() {
    std::lock_guard lk(mu_);
    return failures_;
  }
  int Sessions() {
    std::lock_guard lk(mu_);
    return sessions_;
  }
  int Checked() {
    std::lock_guard lk(mu_);
    return checked_;
  }

 private:
  void Serve() {
    std::mt19937 rng(20261214);
    for (int n = 1; n <= drops_ + 1; ++n) {
      tcp::socket sock(io_);
      beast::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) return;
      websocket::stream<tcp::socket> ws(std::move(sock));
      ws.accept(ec);
      if (ec) {
        Fail("session " + std::to_string(n) + ": handshake: " + ec.message());
        return;
      }
      {
        std::lock_guard lk(mu_);
        sessions_ = n;
        cv_.notify_all();
      }
      const bool last = n == drops_ + 1;
      const int plan = last ? 2 : std::uniform_int_distribution<int>(0, 3)(rng);
      if (plan == 1) Jitter(rng, 3000);
      if (plan >= 2) {
        // A text that never comes fails the test instead of hanging it.
        pollfd p{beast::get_lowest_layer(ws).native_handle(), POLLIN, 0};
        beast::flat_buffer buf;
        if (::poll(&p, 1, 20'000) != 1) ec = asio::error::timed_out;
        else ws.read(buf, ec);
        if (ec) {
          Fail("session " + std::to_string(n) + ": no first text: " + ec.message());
        } else {
          Check(n, beast::buffers_to_string(buf.data()));
        }
        if (plan == 3) Jitter(rng, 3000);
      }
      if (last) break;
      beast::get_lowest_layer(ws).close(ec);  // dropped without a close message
    }
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

  void Check(int n, const std::string& text) {
    auto j = msg::ReadJson(text);
    const std::string want = std::to_string(n);
    if (!j || !j->is_object() || j->value("@class", "") != "com.tessaly.ws.common.ClientConnect" ||
        !(*j)["clientAttributes"].is_object() || (*j)["clientAttributes"].value("session", "") != want) {
      Fail("session " + want + ": first text is not its registration: " + text);
      return;
    }
    std::lock_guard lk(mu_);
    ++checked_;
  }

  void Fail(const std::string& what) {
    std::lock_guard lk(mu_);
    failures_.push_back(what);
  }

  const int drops_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  utils::Thread server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int sessions_ = 0, checked_ = 0;
  std::vector<std::string> failures_;
};

// Registers with the session's number as its only attribute, after a
// random pause.
class TaggingHandler : public MessageHandler {
 public:
  explicit TaggingHandler(conn::Conn& c) : conn_(c) {}
  void Register(const conn::SessionTicket& session) override {
    Jitter(rng_, 2000);
    conn_.SendRegistration(msg::NewConnect("RL5021340012", {{"session", std::to_string(session.serial)}}), session);
  }
  void Start() override {}

 private:
  conn::Conn& conn_;
  std::mt19937 rng_{7};
};

// A device tree for the agent info file and the marker files.
std::filesystem::path MakeDeviceRoot(const std::string& name) {
  const auto root = std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "vlmr/bin");
  std::filesystem::create_directories(root / "tmp");
  ::setenv("DEVICE_ROOT", root.c_str(), 1);
  return root;
}

TEST(Registration, BoundToItsSessionWhileSessionsDropAtRandom) {
  const auto root = MakeDeviceRoot("registration_test");

  const int drops = SessionCount();
  DroppingManager manager(drops);
  // The command loop never returns: the connection lives for the rest of
  // the test program, as it does in the agent.
  static conn::Conn* connection = nullptr;
  connection = new conn::Conn("ws://127.0.0.1:" + std::to_string(manager.Port()) + "/manager", utils::TlsConfig(), 30);
  TaggingHandler handler(*connection);
  std::mt19937 lossRng(11);
  utils::Thread events = StartConnectionEvents(*connection, handler, [&] { Jitter(lossRng, 2000); });
  // A second subscriber that is slow to take the events, as the statistics
  // notifier may be.
  auto connected = connection->AfterConnect->Subscribe();
  auto lost = connection->AfterDisconnect->Subscribe();
  utils::Thread slow("test-slow", [&, connected, lost](std::stop_token st) {
    std::mt19937 rng(13);
    utils::StopSignal stopped;
    std::stop_callback onStop(st, [&] { stopped.Stop(); });
    for (bool running = true; running;) {
      utils::Select sel;
      sel.OnRecv(connected, [&] { Jitter(rng, 1500); });
      sel.OnRecv(lost, [&] { Jitter(rng, 1500); });
      sel.OnRecv(stopped.C(), [&] { running = false; });
      sel.Wait();
    }
  });
  std::thread([] { connection->Start(); }).detach();
  connection->CloudConnect->Send(conn::CreateCloudConnection);

  const bool done = manager.WaitDone(std::chrono::seconds(30));
  connection->CloudConnect->Send(conn::DisconnectCloudConnection);
  EXPECT_TRUE(done) << "the connection stopped coming back after " << manager.Sessions() << " of " << drops + 1
                    << " sessions";
  for (const auto& f : manager.Failures()) ADD_FAILURE() << f;
  EXPECT_GT(manager.Checked(), 0);
  connection->AfterConnect->Unsubscribe(connected);
  connection->AfterDisconnect->Unsubscribe(lost);
  std::error_code ignored;  // the connection may still be writing its state file
  std::filesystem::remove_all(root, ignored);
}

TEST(Registration, ConnectionComesUpOnceTasksCanBeStartedAgain) {
  const auto root = MakeDeviceRoot("taskfailure_test");
  DroppingManager manager(0);  // keeps the first session
  static conn::Conn* connection = nullptr;
  connection = new conn::Conn("ws://127.0.0.1:" + std::to_string(manager.Port()) + "/manager", utils::TlsConfig(), 30);
  TaggingHandler handler(*connection);
  utils::Thread events = StartConnectionEvents(*connection, handler, nullptr);
  std::thread([] { connection->Start(); }).detach();

  // No task can be started while every new stack would be larger than the
  // address space: not even the connect loop.
  ASSERT_EQ(utils::SetTaskStackSize(SIZE_MAX & ~std::size_t{0xFFFF}), 0);
  connection->CloudConnect->Send(conn::CreateCloudConnection);
  const auto end = std::chrono::steady_clock::now() + 20s;
  auto state = [] { return api::ReadAgentInfo().Connection.value_or(api::Entries{})["state"]; };
  // The failure is reported, then its reason recorded.
  auto reason = [&] { return connection->LastDisconnect().ReasonForDisconnect; };
  while ((state() != "failed" || reason().empty()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(utils::SetTaskStackSize(), 0);
  EXPECT_EQ(state(), "failed");
  EXPECT_EQ(reason().rfind("cannot start task conn-connect: ", 0), 0u) << reason();

  // An attempt a second after tasks can be had again connects and registers.
  EXPECT_TRUE(manager.WaitDone(std::chrono::seconds(40)));
  EXPECT_EQ(manager.Checked(), 1);
  for (const auto& f : manager.Failures()) ADD_FAILURE() << f;
  connection->CloudConnect->Send(conn::DisconnectCloudConnection);
  std::error_code ignored;  // the connection may still be writing its state file
  std::filesystem::remove_all(root, ignored);
}

TEST(Registration, DisconnectIsServedWhileNoTaskCanBeStarted) {
  const auto root = MakeDeviceRoot("notask_disconnect_test");
  DroppingManager manager(0);
  static conn::Conn* connection = nullptr;
  connection = new conn::Conn("ws://127.0.0.1:" + std::to_string(manager.Port()) + "/manager", utils::TlsConfig(), 30);
  std::thread([] { connection->Start(); }).detach();
  auto state = [] { return api::ReadAgentInfo().Connection.value_or(api::Entries{})["state"]; };
  auto waitFor = [&](const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (state() != want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return state();
  };

  ASSERT_EQ(utils::SetTaskStackSize(SIZE_MAX & ~std::size_t{0xFFFF}), 0);
  connection->CloudConnect->Send(conn::CreateCloudConnection);
  const std::string failed = waitFor("failed");
  // The command loop is not held by a connect loop waiting for a task.
  connection->CloudConnect->Send(conn::DisconnectCloudConnection);
  const std::string disconnected = waitFor("disconnected");
  ASSERT_EQ(utils::SetTaskStackSize(), 0);
  EXPECT_EQ(failed, "failed");
  EXPECT_EQ(disconnected, "disconnected");
  EXPECT_EQ(manager.Sessions(), 0);  // and the retries ended with the wish for a session

  connection->CloudConnect->Send(conn::CreateCloudConnection);
  EXPECT_EQ(waitFor("connected"), "connected");
  connection->CloudConnect->Send(conn::DisconnectCloudConnection);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace
}  // namespace agentmain
