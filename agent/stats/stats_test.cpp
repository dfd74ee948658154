#include "stats/stats.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/agentInfo.h"
#include "cfg/config.h"
#include "msg/json.h"
#include "sys/sys_testing.h"
#include "sys/device.h"
#include "sys/system.h"
#include "utils/thread.h"

namespace stats {
namespace {

using namespace std::chrono_literals;
using msg::MessageType;
namespace fs = std::filesystem;

class FakeSystem : public sys::System {
 public:
  std::string GetSerialNumber() const override { return "RL5021340012"; }
  sys::SystemInfo GetSystemInfo() const override {
    std::lock_guard slow(busy);  // held by a test: the device programs hang
    sys::SystemInfo i;
    i.SerialNumber = "RL5021340012";
    i.UpTime = 5000;
    i.Time = "Mon, 02 Jan 2006 15:04:05 UTC";
    i.Version = "4.2.17";
    i.WsTimeout = 30;
    return i;
  }
  nlohmann::json GetSystemInfoAsMap() const override { return GetSystemInfo().ToAttributeMap(); }
  utils::ChanPtr<bool> InterfaceState() override { return links; }
  utils::Status Reboot() override { return {}; }
  utils::Status ResetCellStats() override { return {}; }

  const utils::ChanPtr<bool> links = utils::MakeChan<bool>(0);
  mutable std::mutex busy;
};

class FakeConfig : public cfg::Config {
 public:
  uint64_t AddHandler(cfg::ConfigModifiedCallback cb) override {
    std::lock_guard lk(mu_);
    handlers_[++next_] = std::move(cb);
    return next_;
  }
  void RemoveHandler(uint64_t id) override {
    std::lock_guard lk(mu_);
    handlers_.erase(id);
  }
  utils::Expected<std::string> GetValue(const std::string& section, const std::string& key) override {
    std::lock_guard lk(mu_);
    auto it = values_.find(section + "/" + key);
    if (it == values_.end()) return utils::Fail("not found");
    return it->second;
  }
  utils::ChanPtr<bool> GetActivationInfo() override { return activation; }
  void Get(const msg::DeviceMessage&) override {}
  void HandleExecuteCommand(const msg::DeviceMessage&) override {}
  void HandleFirmwareUpgradeRequest(const msg::DeviceMessage&) override {}
  void HandleGetLogs(const msg::DeviceMessage&) override {}
  void HandleKeyMessage(const msg::DeviceMessage&) override {}
  void HandleSetTime(const msg::DeviceMessage&) override {}
  void HandleTunnelOperation(const msg::DeviceMessage&, msg::MessageType) override {}
  void InitTunnelHandler() override {}
  void Set(const msg::DeviceMessage&) override {}
  utils::Status SetGPSState(double, double, std::chrono::sys_seconds) override { return {}; }
  utils::Status Start(const utils::Expected<cfg::ConfigMap>&) override { return {}; }

  void SetValue(const std::string& name, const std::string& value) {
    std::lock_guard lk(mu_);
    values_[name] = value;
  }
  // What the configuration service does after a detected change.
  void Changed() {
    std::vector<cfg::ConfigModifiedCallback> cbs;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, cb] : handlers_) cbs.push_back(cb);
    }
    for (auto& cb : cbs) cb();
  }
  size_t Handlers() {
    std::lock_guard lk(mu_);
    return handlers_.size();
  }

  const utils::ChanPtr<bool> activation = utils::MakeChan<bool>(0);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::map<uint64_t, cfg::ConfigModifiedCallback> handlers_;
  uint64_t next_ = 0;
};

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

constexpr char kIfconfig[] =
    "eth0      Link encap:Ethernet  HWaddr 00:1B:44:11:3A:B7  \n"
    "          inet addr:192.168.1.1  Bcast:192.168.1.255  Mask:255.255.255.0\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
    "          RX packets:10 errors:1 dropped:0 overruns:0 frame:0\n"
    "          TX packets:20 errors:2 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:1000 \n"
    "          RX bytes:300 (300.0 B)  TX bytes:400 (400.0 B)\n"
    "\n"
    "wwan1     Link encap:Ethernet  HWaddr 02:50:F3:00:00:01  \n"
    "          inet addr:100.77.4.21  Mask:255.255.255.252\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
    "          RX packets:5 errors:0 dropped:0 overruns:0 frame:0\n"
    "          TX packets:6 errors:0 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:1000 \n"
    "          RX bytes:7 (7.0 B)  TX bytes:8 (8.0 B)\n"
    "\n";

constexpr char kRoutes[] =
    "Kernel IP routing table\n"
    "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
    "0.0.0.0         100.77.4.22     0.0.0.0         UG    0      0        0 wwan1\n"
    "192.168.1.0     0.0.0.0         255.255.255.0   U     0      0        0 eth0\n";

// The shared record with the radio's identity texts.
std::string SharedRecord() {
  std::string r(sys::sharedStatSize, '\0');
  r.replace(44, 10, "M0F.670006");
  r.replace(68, 12, "+15555550123");
  r.replace(86, 15, "356938035643809");
  r.replace(106, 7, "GENERIC");
  r.replace(126, 12, "RL5021340012");
  return r;
}

class StatsTest : public sys::testing::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    fs::create_directories(Dev("/tmp"));
    fs::create_directories(Dev("/vlmr/bin"));
    sys::testing::WriteFile(Dev("/vlmr/etc/RadioCrashCnt"), "2\n");
    sys::testing::WriteFile(Dev("/tmp/SerEncapStat"), SharedRecord());
  }

  // A notifier with short timings: initial statistics after 100 ms, one
  // second of agent/statsfrequency lasting 10 ms.
  std::unique_ptr<Stats> Make(Options o = {100ms, 10ms}) {
    return NewStats(system_, connection_, nullptr, config_, true, o);
  }

  // Runs StartNotifications and reports a connection once it is followed.
  utils::Thread Follow(Stats& s) {
    utils::Thread t("test-follow", [&s](std::stop_token st) { s.StartNotifications(st); });
    return t;
  }

  // Publishes a connect until a loop has started (the first publication may
  // come before StartNotifications has subscribed, and on a slow machine a
  // loop may start only after the next publication): gives the number of
  // loops started, all but the last of them told to stop.
  size_t Connect(size_t loopsBefore = 0) {
    for (int i = 0; i < 50; ++i) {
      connection_.AfterConnect->Notify();
      if (WaitUntil([&] { return config_.Handlers() == 1 && Count(Log(), "Resetting timer") > loopsBefore; }, 1s))
        return Count(Log(), "Resetting timer");
    }
    ADD_FAILURE() << "no notification loop started";
    return 0;
  }

  std::optional<msg::DeviceMessage> Next(std::chrono::milliseconds limit = 5s) {
    auto v = connection_.Send->RecvFor(limit);
    if (!v) return std::nullopt;
    return std::get<msg::DeviceMessage>(*v);
  }

  FakeSystem system_;
  FakeConfig config_;
  conn::Conn connection_{"wss://127.0.0.1:9/manager", utils::TlsConfig(), 30};
};

TEST_F(StatsTest, StatsDataCarriesEveryKeyInItsForm) {
  Script("/sbin/ifconfig", std::string("cat <<'EOF'\n") + kIfconfig + "EOF\n");
  Script("/sbin/route", std::string("cat <<'EOF'\n") + kRoutes + "EOF\n");
  api::ApiInit();
  const nlohmann::json data = getStatsData(system_, {"Tue Mar  4 10:00:00 UTC 2025", "EOF"}, true);
  EXPECT_EQ(msg::WriteJson(data),
            R"({"allowTunnel":true,"cell":{"signalLevel":0,"networkName":"","networkType":"","linkTime":0,"curr)"
            R"(entUsage":0,"previousUsage":0,"disconnectCount":0,"lastUpdate":0,"todayUsage":0,"yesterdayUsage")"
            R"(:0,"sinceConnectedRX":0,"sinceConnectedTX":0},"debugInfo":{"radioCrashCount":2},"deviceStates":{)"
            R"("roCommandsEnabled":"false","rwCommandsEnabled":"false"},"gateway":"100.77.4.22","lan":{"name":")"
            R"(eth0","up":true,"macAddress":"00:1B:44:11:3A:B7","ipAddress":"192.168.1.1","netmask":"255.255.25)"
            R"(5.0","rxPackets":10,"rxErrors":1,"txPackets":20,"txErrors":2,"rxBytes":300,"txBytes":400},"lastD)"
            R"(isConnectReason":"EOF","lastDisConnectTime":"Tue Mar  4 10:00:00 UTC 2025","system":{"serialNumb)"
            R"(er":"RL5021340012","upTime":5000,"time":"Mon, 02 Jan 2006 15:04:05 UTC","version":"4.2.17","majo)"
            R"(r":"","minor":"","build":"","buildType":"","version_id":"","latitude":0,"longitude":0,"wsTimeout)"
            R"(":30},"wan":{"name":"wwan1","up":true,"macAddress":"02:50:F3:00:00:01","ipAddress":"100.77.4.21")"
            R"(,"netmask":"255.255.255.252","rxPackets":5,"rxErrors":0,"txPackets":6,"txErrors":0,"rxBytes":7,")"
            R"(txBytes":8}})");
  EXPECT_NE(Log().find("WAN wwan1: {wwan1 true"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Default gateway: 100.77.4.22"), std::string::npos);
}

TEST_F(StatsTest, StatsDataWithoutInterfacesRoutesOrInfoFile) {
  Script("/sbin/ifconfig", "exit 0\n");
  Script("/sbin/route", "exit 0\n");
  const nlohmann::json data = getStatsData(system_, {}, false);
  EXPECT_EQ(msg::WriteJson(data["lan"]),
            R"({"name":"","up":false,"macAddress":"","ipAddress":"","netmask":"","rxPackets":0,"rxErrors":0,"tx)"
            R"(Packets":0,"txErrors":0,"rxBytes":0,"txBytes":0})");
  EXPECT_EQ(data["wan"]["name"], "wan");
  EXPECT_EQ(data["wan"]["ipAddress"], "");
  EXPECT_EQ(data["wan"]["rxBytes"], 0);
  EXPECT_EQ(data["gateway"], "");
  EXPECT_TRUE(data["deviceStates"].is_null());
  EXPECT_EQ(data["allowTunnel"], false);
  EXPECT_EQ(data["lastDisConnectTime"], "");
}

TEST_F(StatsTest, InitStatsDataFromTheSharedRecordAndTheModemProduct) {
  sys::testing::WriteFile(Dev("/sys/bus/usb/devices/1-2/product"), "\nEM7565 Modem\n\n");
  EXPECT_EQ(msg::WriteJson(getInitStatsData()),
            R"({"firmwareCarrier":"GENERIC","imei":"356938035643809","phone":"+15555550123",)"
            R"("radio":"M0F.670006","radioCardModel":"EM7565 Modem","sn":"RL5021340012"})");
  fs::remove(Dev("/sys/bus/usb/devices/1-2/product"));
  EXPECT_EQ(getInitStatsData()["radioCardModel"], "");
  EXPECT_NE(Log().find("Failed to read /sys/bus/usb/devices/1-2/product"), std::string::npos);
}

TEST_F(StatsTest, StatsFrequencyDefaultsAndMinimum) {
  struct Case {
    const char* value;  // nullptr: absent
    std::int64_t want;
    const char* log;
  } cases[] = {
      {nullptr, 300, "Could not get stats frequency value (use default value): not found"},
      {"abc", 300, "Could not parse statsfrequency [abc]: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"10", 30, "Use min stats frequency = 30"},
      {"-5", 30, "Use min stats frequency = 30"},
      {"30", 30, "Found statsfrequency = 30"},
      {"120", 120, "Found statsfrequency = 120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    FakeConfig config;
    if (c.value) config.SetValue("agent/statsfrequency", c.value);
    const size_t before = Log().size();
    EXPECT_EQ(GetStatsFrequency(config), c.want);
    EXPECT_NE(Log().find(c.log, before), std::string::npos) << Log().substr(before);
  }
}

TEST_F(StatsTest, RequestsAreAnsweredWithTheirIds) {
  auto s = Make();
  msg::DeviceMessage req;
  req.RequestId = "r-9";
  req.DeviceId = "RL5021340012";
  req.Type = MessageType::GetStats;
  utils::Thread asker("test-ask", [&] {
    s->Send(req);
    s->SendInit(req);
  });
  auto stats = Next();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Type, MessageType::StatsNotify);
  EXPECT_EQ(stats->RequestId, "r-9");
  EXPECT_EQ(stats->DeviceId, "RL5021340012");
  EXPECT_EQ(stats->State, msg::MessageState::Completed);
  EXPECT_EQ(stats->Data["allowTunnel"], true);
  auto init = Next();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->Type, MessageType::InitStatsNotify);
  EXPECT_EQ(init->RequestId, "r-9");
  EXPECT_EQ(init->Data["imei"], "356938035643809");
  asker.Join();
  const std::string log = Log();
  EXPECT_NE(log.find("WSSCONN:stats response is {\"requestId\":\"r-9\""), std::string::npos) << log;
  EXPECT_NE(log.find("WSSCONN:Init stats response is "), std::string::npos);
}

TEST_F(StatsTest, ConnectSendsInitialStatisticsAfterTheDelayThenTicks) {
  config_.SetValue("agent/statsfrequency", "30");  // a tick every 300 ms here
  auto s = Make();
  utils::Thread follower = Follow(*s);
  const auto connected = std::chrono::steady_clock::now();
  Connect();
  auto init = Next();
  ASSERT_TRUE(init);
  EXPECT_GE(std::chrono::steady_clock::now() - connected, 100ms);
  EXPECT_EQ(init->Type, MessageType::InitStatsNotify);
  EXPECT_EQ(init->RequestId, "");
  EXPECT_EQ(init->DeviceId, "RL5021340012");
  EXPECT_EQ(init->State, msg::MessageState::Completed);
  auto first = Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, MessageType::StatsNotify);
  auto tick = Next();
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->Type, MessageType::StatsNotify);
  const std::string log = Log();
  EXPECT_LT(log.find("Sending init stats"), log.find("Sending periodic stats"));
  EXPECT_NE(log.find("Timer expired, sending periodic stats"), std::string::npos) << log;
  EXPECT_NE(log.find("Resetting timer, frequency = 30 seconds"), std::string::npos);
  EXPECT_NE(log.find("WSSCONN: sendNotification for mt InitStatsNotifydata is "), std::string::npos);
}

TEST_F(StatsTest, ConfigurationChangeRestartsTheTicker) {
  config_.SetValue("agent/statsfrequency", "3000");  // 30 s here: no tick within the test
  auto s = Make();
  utils::Thread follower = Follow(*s);
  Connect();
  ASSERT_TRUE(Next());  // initial statistics
  ASSERT_TRUE(Next());
  config_.SetValue("agent/statsfrequency", "30");
  config_.Changed();
  auto tick = Next(5s);
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->Type, MessageType::StatsNotify);
  const std::string log = Log();
  EXPECT_NE(log.find("Resetting timer, frequency = 3000 seconds"), std::string::npos);
  EXPECT_LT(log.find("Resetting timer, frequency = 3000 seconds"), log.find("Resetting timer, frequency = 30 seconds"));
  EXPECT_NE(log.find("Timer expired, sending periodic stats"), std::string::npos);
}

TEST_F(StatsTest, ActivationAndLinkChangesSendStatistics) {
  config_.SetValue("agent/statsfrequency", "3000");
  auto s = Make({10s, 10ms});  // no initial statistics within the test
  utils::Thread follower = Follow(*s);
  Connect();
  for (auto* ch : {&config_.activation, &system_.links}) {
    utils::Thread signal("test-signal", [ch] { (*ch)->Send(true); });
    auto m = Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, MessageType::StatsNotify);
  }
  const std::string log = Log();
  EXPECT_NE(log.find("Agent activated, sending periodic stats"), std::string::npos);
  EXPECT_NE(log.find("Interface change detected, sending periodic stats"), std::string::npos);
}

TEST_F(StatsTest, OneLoopAtATimeAcrossConnectsWithoutDisconnects) {
  config_.SetValue("agent/statsfrequency", "3000");
  auto s = Make({10s, 10ms});
  utils::Thread follower = Follow(*s);
  const size_t loops = Connect();
  // A "disconnect" command publishes no disconnection: the next connect
  // must replace the loop, not add one.
  connection_.AfterConnect->Notify();
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "Resetting timer") == loops + 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "Stopping stats notifier") == loops; }));
  EXPECT_EQ(config_.Handlers(), 1u);
  // One link change, one message: no second loop takes it.
  utils::Thread signal("test-signal", [this] { system_.links->Send(true); });
  ASSERT_TRUE(Next());
  signal.Join();
  EXPECT_FALSE(Next(300ms));

  connection_.AfterDisconnect->Notify();
  ASSERT_TRUE(WaitUntil([&] { return config_.Handlers() == 0; }));
  EXPECT_EQ(Count(Log(), "Stopping stats notifier"), loops + 1);
  // A stop with no loop running leaves nothing behind to end the next one.
  s->StopNotifications();
  connection_.AfterConnect->Notify();
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "Resetting timer") == loops + 2; }));
  utils::Thread again("test-signal", [this] { system_.links->Send(true); });
  ASSERT_TRUE(Next());
  EXPECT_EQ(config_.Handlers(), 1u);
  EXPECT_EQ(Count(Log(), "Stopping stats notifier"), loops + 1);
}

TEST_F(StatsTest, ConnectionEventsNeverWaitForABusyLoop) {
  config_.SetValue("agent/statsfrequency", "3000");
  auto s = Make({10s, 10ms});
  utils::Thread follower = Follow(*s);
  Connect();
  // The loop is caught in device programs that hang.
  std::unique_lock hang(system_.busy);
  utils::Thread signal("test-signal", [this] { system_.links->Send(true); });
  signal.Join();
  // Loss, reconnection, loss: each publication is taken at once (a Notify
  // returns only when the previous one was delivered to every subscriber).
  std::atomic<bool> delivered{false};
  utils::Thread events("test-events", [&] {
    connection_.AfterDisconnect->Notify();
    connection_.AfterConnect->Notify();
    connection_.AfterDisconnect->Notify();
    connection_.AfterConnect->Notify();
    delivered = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return delivered.load(); }));
  // Released while the session is taking messages, the stuck loop ends and
  // sends nothing; one loop is left.
  std::optional<msg::DeviceMessage> sent;
  utils::Thread session("test-session", [&] { sent = Next(1s); });
  hang.unlock();
  events.Join();
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "Stopping stats notifier") + 1 == Count(Log(), "Resetting timer"); }));
  ASSERT_TRUE(WaitUntil([&] { return config_.Handlers() == 1; }));
  session.Join();
  EXPECT_FALSE(sent) << msg::WriteJson(sent->Data);
}

TEST_F(StatsTest, DisconnectBeforeTheDelayCancelsTheInitialStatistics) {
  auto s = Make({200ms, 10ms});
  utils::Thread follower = Follow(*s);
  Connect();
  connection_.AfterDisconnect->Notify();
  ASSERT_TRUE(WaitUntil([&] { return config_.Handlers() == 0; }));
  EXPECT_FALSE(Next(500ms));
}

TEST_F(StatsTest, WatchdogFaultIsReportedOnceAndDeleted) {
  config_.SetValue("agent/statsfrequency", "3000");
  const fs::path fault = Dev("/vlmr/etc/watchdog_fault");
  sys::testing::WriteFile(fault, "  reboot by watchdog \nsecond line\n");
  struct stat st {};
  ASSERT_EQ(::stat(fault.c_str(), &st), 0);
  auto s = Make({100ms, 10ms});
  utils::Thread follower = Follow(*s);
  Connect();
  std::vector<msg::DeviceMessage> got;
  for (int i = 0; i < 3; ++i) {
    auto m = Next();
    ASSERT_TRUE(m);
    got.push_back(*m);
  }
  auto f = std::find_if(got.begin(), got.end(), [](auto& m) { return m.Type == MessageType::FaultNotify; });
  ASSERT_NE(f, got.end());
  EXPECT_EQ(f->DeviceId, "RL5021340012");
  EXPECT_EQ(f->State, msg::MessageState::Completed);
  EXPECT_EQ(msg::WriteJson(f->Data),
            R"({"reason":"reboot by watchdog","timestamp":)" + std::to_string(st.st_mtim.tv_sec) + "}");
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(fault); }));

  // A reconnection with a new fault file reports nothing.
  sys::testing::WriteFile(fault, "again\n");
  connection_.AfterDisconnect->Notify();
  ASSERT_TRUE(WaitUntil([&] { return config_.Handlers() == 0; }));
  connection_.AfterConnect->Notify();
  for (int i = 0; i < 2; ++i) {
    auto m = Next();
    ASSERT_TRUE(m);
    EXPECT_NE(m->Type, MessageType::FaultNotify);
  }
  EXPECT_TRUE(fs::exists(fault));
}

TEST_F(StatsTest, FaultReasonWithoutLineFeedIsUsed) {
  config_.SetValue("agent/statsfrequency", "3000");
  sys::testing::WriteFile(Dev("/vlmr/etc/watchdog_fault"), "kernel hang");
  auto s = Make({10ms, 10ms});
  utils::Thread follower = Follow(*s);
  Connect();
  for (int i = 0; i < 3; ++i) {
    auto m = Next();
    ASSERT_TRUE(m);
    if (m->Type == MessageType::FaultNotify) {
      EXPECT_EQ(m->Data["reason"], "kernel hang");
      EXPECT_NE(Log().find("cannot read fault reason: EOF"), std::string::npos);
      return;
    }
  }
  FAIL() << "no FaultNotify";
}

}  // namespace
}  // namespace stats
