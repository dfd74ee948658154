#include "conn/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "syslogger/testing.h"

namespace conn {
namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class WatchdogTest : public ::testing::Test {
 protected:
  std::vector<std::string> Messages() const { return log_.Messages(); }
  bool Logged(const std::string& m) const {
    auto all = Messages();
    return std::find(all.begin(), all.end(), m) != all.end();
  }

  // The watchdog logs from its own task while the test reads the log.
  syslogger::testing::CapturedLog log_;
};

const std::string kExited = "Ping watchdog exited. Reset PingCount.";

TEST_F(WatchdogTest, MissedPeriodsAreCountedThenItEnds) {
  Watchdog w([] { return false; }, [] { return std::string("192.0.2.7:443"); });
  w.SetPeriodForTest(20ms);
  w.OnPing();
  ASSERT_TRUE(WaitUntil([&] { return Logged(kExited); }));
  EXPECT_EQ(w.PingCount(), 0);

  auto all = Messages();
  std::vector<std::string> got;
  for (auto& m : all)
    if (m.starts_with("WSSCONN : ") || m == kExited) got.push_back(m);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "WSSCONN : Received Ping message ( 1 : [ 192.0.2.7:443 ] ) ",
                     "WSSCONN : PONG sent",
                     "WSSCONN : Ping NOT Received [ Fail : Reconnect][ 1 ]",
                     "WSSCONN : Ping NOT Received [ Fail : Reconnect][ 2 ]",
                     "WSSCONN : Ping NOT Received [ Fail : Reconnect][ 3 ]",
                     "WSSCONN : Ping NOT Received [ Fail : disconnect][ 3 ]",
                     kExited,
                 }));

  // The next ping starts a new watchdog with a fresh count.
  w.SetPeriodForTest(1h);
  w.OnPing();
  EXPECT_TRUE(WaitUntil([&] { return w.PingCount() == 1; }));
}

TEST_F(WatchdogTest, PingsAreCountedUntilEnded) {
  Watchdog w([] { return false; }, [] { return std::string("192.0.2.7:443"); });
  w.SetPeriodForTest(1h);
  w.End();  // none runs: nothing to end, nothing waits
  w.OnPing();
  w.OnPing();
  ASSERT_TRUE(WaitUntil([&] { return w.PingCount() == 2; }));
  EXPECT_TRUE(Logged("WSSCONN : Received Ping message ( 2 : [ 192.0.2.7:443 ] ) "));

  w.End();
  ASSERT_TRUE(WaitUntil([&] { return Logged(kExited); }));
  EXPECT_EQ(w.PingCount(), 0);
  for (auto& m : Messages()) EXPECT_EQ(m.find("Ping NOT Received"), std::string::npos) << m;
}

}  // namespace
}  // namespace conn
