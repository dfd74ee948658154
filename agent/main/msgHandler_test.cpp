#include "main/msgHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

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
  m.Type = msg::MessageType::RebootResponse;  // routed nowhere: only logged
  return m;
}

TEST(Dispatcher, RequestWhoseTaskCannotStartIsHandledLater) {
  syslogger::testing::CapturedLog log;
  // The receive loop never returns: dispatcher and connection live for the
  // rest of the test program, as they do in the agent.
  static auto* connection = new conn::Conn("wss://127.0.0.1:9/manager", utils::TlsConfig(), 30);
  static auto* dispatcher = new msgHandler(Services{}, *connection);
  std::thread([] { dispatcher->Start(); }).detach();

  // No task can be started while every new stack would be larger than the
  // address space.
  ASSERT_EQ(utils::SetTaskStackSize(SIZE_MAX / 2 & ~std::size_t{0xFFFF}), 0);
  connection->Receive->Send(Request("r1"));
  const bool refused = WaitForLog(log, "Failed to start a task for request r1");
  ASSERT_EQ(utils::SetTaskStackSize(), 0);
  ASSERT_TRUE(refused) << log.Text();
  EXPECT_TRUE(WaitForLog(log, "Handling request RebootResponse r1")) << log.Text();
  connection->Receive->Send(Request("r2"));
  EXPECT_TRUE(WaitForLog(log, "Handling request RebootResponse r2")) << log.Text();
}

}  // namespace
}  // namespace agentmain
