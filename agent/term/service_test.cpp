#include "term/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "utils/testing_task.h"

namespace term {
namespace {

using namespace std::chrono_literals;
using msg::MessageType;

// Long enough for a loaded machine; reached only when something is wrong.
constexpr auto kLong = 20s;

enum class Throws { nothing, serial, newTerminal, read, write, wait, setSize, close };

struct FakeSystem final : sys::System {
  explicit FakeSystem(Throws t) : throws(t) {}
  std::string GetSerialNumber() const override {
    if (throws == Throws::serial) throw std::runtime_error("serial exploded");
    return "SN1";
  }
  sys::SystemInfo GetSystemInfo() const override { return {}; }
  nlohmann::json GetSystemInfoAsMap() const override { return nlohmann::json::object(); }
  utils::ChanPtr<bool> InterfaceState() override { return utils::MakeChan<bool>(); }
  utils::Status Reboot() override { return {}; }
  utils::Status ResetCellStats() override { return {}; }
  Throws throws;
};

// A stream that connects at once and lasts until it is disconnected.
struct FakeClient final : wssconn::Client {
  explicit FakeClient(std::shared_ptr<utils::StopSignal> ended) : ended(std::move(ended)) {}
  void Close() override { ended->Stop(); }
  utils::Status Connect(wssconn::ConnectionCallback callback) override {
    callback(wssconn::ConnectionState::Connected);
    ended->Wait();
    rx->Close();
    return {};
  }
  void DisablePingPong() override {}
  void Disconnect() override { ended->Stop(); }
  void InhibitKeepalive() override {}
  bool IsClosed() const override { return ended->Stopped(); }
  bool IsConnected() const override { return !ended->Stopped(); }
  std::map<wssconn::MessageType, std::chrono::steady_clock::time_point> LastMessageInfo() const override { return {}; }
  std::string LocalAddress() const override { return ""; }
  std::string RemoteAddress() const override { return ""; }
  utils::ChanPtr<wssconn::Bytes> Receive() override { return rx; }
  void RegisterCallback(wssconn::ConnectionCallback) override {}
  utils::Status Send(wssconn::Bytes) override { return {}; }
  void StartKeepalive(std::chrono::steady_clock::duration) override {}
  wssconn::ConnectionState State() const override { return wssconn::ConnectionState::Connected; }
  void StopKeepalive() override {}
  std::string String() const override { return "fake"; }
  utils::Expected<size_t> Write(wssconn::Bytes data) override { return data.size(); }

  std::shared_ptr<utils::StopSignal> ended;
  utils::ChanPtr<wssconn::Bytes> rx = utils::MakeChan<wssconn::Bytes>(16);
};

// A login that throws from the operation the case names.
struct FakeTerminal final : Terminal {
  explicit FakeTerminal(Throws t) : throws(t) {}
  utils::Status Close() override {
    closed.Stop();
    if (throws == Throws::close) throw std::runtime_error("close exploded");
    return {};
  }
  utils::Expected<size_t> Read(char*, size_t) override {
    if (throws == Throws::read) throw std::runtime_error("read exploded");
    closed.Wait();
    return utils::Fail("EOF");
  }
  utils::Status SetSize(uint16_t, uint16_t) override {
    if (throws == Throws::setSize) throw std::runtime_error("resize exploded");
    return {};
  }
  utils::Status Wait() override {
    if (throws == Throws::wait) throw std::runtime_error("wait exploded");
    closed.Wait();
    return {};
  }
  utils::Expected<size_t> Write(std::string_view bytes, Clock::time_point) override {
    if (throws == Throws::write) throw std::runtime_error("write exploded");
    return bytes.size();
  }
  int Pid() const override { return 0; }

  Throws throws;
  utils::StopSignal closed;
};

class Harness {
 public:
  explicit Harness(Throws throws) : system_(throws) {
    Makers makers;
    makers.client = [this](const std::string&) -> utils::Expected<std::unique_ptr<wssconn::Client>> {
      auto c = std::make_unique<FakeClient>(std::make_shared<utils::StopSignal>());
      streamEnded = c->ended;
      rx = c->rx;
      return c;
    };
    makers.terminal = [this]() -> utils::Expected<std::unique_ptr<Terminal>> {
      if (system_.throws == Throws::newTerminal) throw std::runtime_error("terminal exploded");
      return std::make_unique<FakeTerminal>(system_.throws);
    };
    service = NewService("wss://manager/streams", "", true, system_, send_, Limits{}, std::move(makers));
  }

  // Hands a request to the service and gives its answer.
  msg::DeviceMessage Ask(MessageType type, msg::Data data) {
    msg::DeviceMessage req;
    req.RequestId = "rq-" + std::to_string(++n_);
    req.DeviceId = "SN1";
    req.Type = type;
    req.Data = std::move(data);
    switch (type) {
      case MessageType::OpenRshSession:
        service->OpenSession(req);
        break;
      case MessageType::StartRshTransfer:
        service->StartSession(req);
        break;
      case MessageType::CloseRshSession:
        service->CloseSession(req);
        break;
      default:
        service->SetTerminalSize(req);
        break;
    }
    auto out = send_->RecvFor(kLong);
    if (!out) throw std::runtime_error("no answer to " + req.RequestId);
    auto answer = std::get<msg::DeviceMessage>(*out);
    EXPECT_EQ(answer.RequestId, req.RequestId);
    return answer;
  }

  std::shared_ptr<utils::StopSignal> streamEnded;
  utils::ChanPtr<wssconn::Bytes> rx;
  std::unique_ptr<Service> service;

 private:
  FakeSystem system_;
  utils::ChanPtr<conn::Outgoing> send_ = utils::MakeChan<conn::Outgoing>(0);
  int n_ = 0;
};

std::string Message(const msg::DeviceMessage& m) {
  return m.Data.is_object() && m.Data.contains("message") ? m.Data["message"].get<std::string>() : "";
}

// What a request or a stream throws fails that request or ends that stream;
// the service (and the agent) go on.
TEST(Service, WhatAStreamOrRequestThrowsStaysThere) {
  struct Case {
    const char* name;
    Throws throws;
    std::string openFails;  // the open's failure, or "" when it succeeds
    bool endsTheStream;     // once transferring (and fed a keystroke)
  } cases[] = {
      {"serial number", Throws::serial, "Failed to open remote shell session: serial exploded", false},
      {"terminal start", Throws::newTerminal, "Failed to open remote shell session: terminal exploded", false},
      {"terminal read", Throws::read, "", true},
      {"terminal write", Throws::write, "", true},
      {"login wait", Throws::wait, "", true},
      {"terminal resize", Throws::setSize, "", false},
      {"terminal close", Throws::close, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.throws);
    auto opened = h.Ask(MessageType::OpenRshSession, {{"streamId", "s1"}});
    if (!c.openFails.empty()) {
      EXPECT_EQ(opened.State, msg::MessageState::Failed);
      EXPECT_EQ(Message(opened), c.openFails);
      // No stream left behind.
      if (h.streamEnded) {
        EXPECT_TRUE(h.streamEnded->WaitFor(kLong));
      }
    } else {
      ASSERT_EQ(opened.State, msg::MessageState::Completed) << Message(opened);
      ASSERT_EQ(h.Ask(MessageType::StartRshTransfer, {{"streamId", "s1"}}).State, msg::MessageState::Completed);
      // A stream whose terminal read or wait threw may be gone already.
      bool typed = h.rx->SendFor(wssconn::Bytes("ls\n"), kLong);
      if (c.throws == Throws::write) {
        ASSERT_TRUE(typed);
      }
      if (c.endsTheStream) {
        EXPECT_TRUE(h.streamEnded->WaitFor(kLong));
        EXPECT_EQ(Message(h.Ask(MessageType::StartRshTransfer, {{"streamId", "s1"}})),
                  "Failed to start remote shell transfer: Unknown stream id - s1");
      }
      auto resized = h.Ask(MessageType::SetTerminalSize, {{"streamId", "s1"}, {"columns", 80}, {"rows", 24}});
      if (c.throws == Throws::setSize) {
        EXPECT_EQ(resized.State, msg::MessageState::Failed);
        EXPECT_EQ(resized.Data, (msg::Data{{"streamId", "s1"},
                                           {"message", "Failed to set terminal size on session s1: resize exploded"}}));
      }
      auto closed = h.Ask(MessageType::CloseRshSession, {{"streamId", "s1"}});
      EXPECT_EQ(closed.State, msg::MessageState::Completed);
      EXPECT_TRUE(h.streamEnded->WaitFor(kLong));
    }
    // The service still serves.
    auto again = h.Ask(MessageType::CloseRshSession, {{"streamId", "other"}});
    EXPECT_EQ(again.State, msg::MessageState::Completed);
  }
}

// A transferring session runs its two pumps and its login's waiter; the
// first of them to end ends the session, with no watcher task beside them.
TEST(Service, ASessionIsServedByItsPumpsAndItsLoginsWaiter) {
  Harness h(Throws::nothing);
  ASSERT_EQ(h.Ask(MessageType::OpenRshSession, {{"streamId", "s1"}}).State, msg::MessageState::Completed);
  ASSERT_EQ(h.Ask(MessageType::StartRshTransfer, {{"streamId", "s1"}}).State, msg::MessageState::Completed);
  const std::vector<std::string> tasks{"term-answers", "term-events", "term-in",
                                       "term-out",     "term-stream", "term-wait"};
  EXPECT_EQ(utils::testing::TaskNamesOnce("term-", tasks), tasks);
  h.rx->Close();  // the manager's side of the stream ends: the input pump first
  EXPECT_TRUE(h.streamEnded->WaitFor(kLong));
  EXPECT_EQ(Message(h.Ask(MessageType::StartRshTransfer, {{"streamId", "s1"}})),
            "Failed to start remote shell transfer: Unknown stream id - s1");
}

}  // namespace
}  // namespace term
