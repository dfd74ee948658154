#include "main/msgHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "sys/system.h"
#include "syslogger/testing.h"
#include "utils/thread.h"

namespace agentmain {
namespace {

using namespace std::chrono_literals;

bool WaitForLog(const syslogger::testing::CapturedLog& log, const std::string& what) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (log.Text().find(what) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

msg::DeviceMessage Request(const std::string& id) {
  msg::DeviceMessage m;
  m.RequestId = id;
  m.DeviceId = "RL5021340012";
  m.Type = msg::MessageType::Reboot;
  return m;
}

// Counts the reboots asked for; the last thing a Reboot request's task does.
class RebootCounter : public sys::System {
 public:
  std::string GetSerialNumber() const override { return "RL5021340012"; }
  sys::SystemInfo GetSystemInfo() const override { return {}; }
  nlohmann::json GetSystemInfoAsMap() const override { return nlohmann::json::object(); }
  utils::ChanPtr<bool> InterfaceState() override { return utils::MakeChan<bool>(); }
  utils::Status Reboot() override {
    if (throwNext.exchange(false)) throw std::bad_alloc();
    reboots->Send(true);
    return {};
  }
  std::atomic<bool> throwNext{false};
  utils::Status ResetCellStats() override { return {}; }
  const utils::ChanPtr<bool> reboots = utils::MakeChan<bool>(8);
};

TEST(Dispatcher, RequestWhoseTaskCannotStartIsHandledLater) {
  // The receive loop never returns: dispatcher, connection and the log they
  // write to live for the rest of the test program, as they do in the agent.
  static auto& log = *new syslogger::testing::CapturedLog;
  static auto* system = new RebootCounter;
  static auto* connection = new conn::Conn("wss://127.0.0.1:9/manager", utils::TlsConfig(), 30);
  Services services;
  services.system = system;
  static auto* dispatcher = new msgHandler(services, *connection);
  std::thread([] { dispatcher->Start(); }).detach();

  // No task can be started while every new stack would be larger than the
  // address space.
  ASSERT_EQ(utils::SetTaskStackSize(SIZE_MAX & ~std::size_t{0xFFFF}), 0);
  connection->Receive->Send(Request("r1"));
  const bool refused = WaitForLog(log, "Failed to start a task for request r1");
  EXPECT_FALSE(system->reboots->TryRecv());
  ASSERT_EQ(utils::SetTaskStackSize(), 0);
  ASSERT_TRUE(refused) << log.Text();
  // Tried again, and handled.
  EXPECT_TRUE(system->reboots->RecvFor(20s));
  connection->Receive->Send(Request("r2"));
  EXPECT_TRUE(system->reboots->RecvFor(20s));

  // What a request's task throws ends that request alone: its slot is
  // given back and the next request is served.
  system->throwNext = true;
  connection->Receive->Send(Request("r3"));
  EXPECT_TRUE(WaitForLog(log, "Failed to handle request Reboot r3: std::bad_alloc")) << log.Text();
  for (int i = 0; i < 40; ++i) connection->Receive->Send(Request("more"));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(system->reboots->RecvFor(20s)) << i;
}

}  // namespace
}  // namespace agentmain
