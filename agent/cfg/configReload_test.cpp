#include "cfg/configReload.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace cfg {
namespace {

namespace fs = std::filesystem;
using K = ReloadKind;

struct RuleCase {
  std::string section, key;
  std::optional<ReloadKind> kind;
};

TEST(ConfigReload, RuleTable) {
  const std::vector<RuleCase> cases = {
      {"ppp", "apn", K::reloadByReboot},
      {"discserv", "anything", K::reloadByReboot},
      {"module", "loglevel", K::reloadSyslogd},
      {"module", "log", K::reloadSyslogd},
      {"module", "name", std::nullopt},
      {"module", "description", std::nullopt},
      {"module", "baud", K::reloadByReboot},
      {"module", "xlog", K::reloadByReboot},
      {"ddns", "host", K::reloadDDNS},
      {"ntp", "server", K::reloadNTP},
      {"system", "ntpenable", K::reloadNTP},
      {"system", "ntpmode", K::reloadNTP},
      {"system", "ntpport", K::reloadNTP},
      {"system", "ntpserver", K::reloadNTP},
      {"system", "mbenable", K::reloadModbus},
      {"system", "mbport", K::reloadModbus},
      {"system", "eipenable", K::reloadEIP},
      {"system", "name", std::nullopt},
      {"system", "ntpserver2", std::nullopt},
      {"ovpn", "k", K::reloadOpenVPN},
      {"ovpnclient", "k", K::reloadOpenVPN},
      {"ovpnclientscr", "k", K::reloadOpenVPN},
      {"ovpnptpclt", "k", K::reloadOpenVPN},
      {"ovpnptpsrv", "k", K::reloadOpenVPN},
      {"ovpnptpsrvscr", "k", K::reloadOpenVPN},
      {"ovpnserver", "k", K::reloadOpenVPN},
      {"ovpnserverscr", "k", K::reloadOpenVPN},
      {"ovpnroutes", "k", K::reloadOpenVPN},
      {"ovpnroutes3", "net", K::reloadOpenVPN},
      {"ovpnx", "k", std::nullopt},
      {"ipsec", "k", K::reloadIPSec},
      {"ipsecsetup", "k", K::reloadIPSec},
      {"ipsecconndef", "k", K::reloadIPSec},
      {"ipsecother", "k", std::nullopt},
      {"lan", "ipaddr", K::reloadLAN},
      {"wan", "mode", K::reloadWAN},
      {"sim", "apn", K::reloadWAN},
      {"ssh", "port", K::reloadSSH},
      {"serial", "baud", K::reloadSerial},
      {"encap", "mode", K::reloadSerial},
      {"web", "pass", K::reloadWeb},
      {"firewall", "k", K::reloadFirewall},
      {"netfilter", "k", K::reloadFirewall},
      {"whitelist", "k", K::reloadFirewall},
      {"agent", "cloudmanaged", K::reloadAgent},
      {"datalogger", "k", K::reloadAgent},
      {"gps", "enabled", K::reloadAgent},
      {"gps", "latitude", std::nullopt},
      {"LAN", "ipaddr", std::nullopt},
      {"unknown", "k", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configToReload(c.section, c.key), c.kind) << c.section << "/" << c.key;
  }
}

struct TriggerCase {
  std::string name;
  ChangedKeys changes;
  std::optional<ReloadKind> failing;  // the kind whose command fails
  std::vector<ReloadKind> runs;       // in order
  bool rebootNotice;
  bool ok;
};

TEST(ConfigReload, TriggerReloads) {
  const std::vector<TriggerCase> cases = {
      {"nothing", {}, std::nullopt, {}, false, true},
      {"no rule", {{"system", {"name"}}, {"gps", {"latitude"}}}, std::nullopt, {}, false, true},
      {"two lan keys once", {{"lan", {"ipaddr", "netmask"}}}, std::nullopt, {K::reloadLAN}, false, true},
      {"ntp twice once", {{"system", {"ntpserver"}}, {"ntp", {"x"}}}, std::nullopt, {K::reloadNTP}, false, true},
      {"reboot alone", {{"ppp", {"apn"}}, {"web", {"port"}}, {"lan", {"ipaddr"}}}, std::nullopt,
       {K::reloadByReboot}, true, true},
      {"reboot failure", {{"discserv", {"k"}}}, K::reloadByReboot, {K::reloadByReboot}, true, false},
      {"stop at first failure", {{"ddns", {"h"}}, {"web", {"port"}}, {"lan", {"ipaddr"}}}, K::reloadLAN,
       {K::reloadDDNS, K::reloadLAN}, false, false},
      {"several kinds", {{"ddns", {"h"}}, {"web", {"port"}}, {"wan", {"m"}}, {"sim", {"apn"}}}, std::nullopt,
       {K::reloadDDNS, K::reloadWAN, K::reloadWeb}, false, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> events;
    auto r = triggerReloads(
        c.changes, [&] { events.push_back("notice"); },
        [&](ReloadKind k) -> utils::Status {
          events.push_back(std::to_string(int(k)));
          if (c.failing == k) return utils::Fail("exit status 1");
          return {};
        });
    std::vector<std::string> want;
    if (c.rebootNotice) want.push_back("notice");
    for (auto k : c.runs) want.push_back(std::to_string(int(k)));
    EXPECT_EQ(events, want) << c.name;
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message, "exit status 1") << c.name;
    }
  }
}

class DoReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cfgreload.XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("DEVICE_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ / "etc/init.d");
    fs::create_directories(root_ / "usr/bin");
  }
  void TearDown() override {
    unsetenv("DEVICE_ROOT");
    fs::remove_all(root_);
  }
  // A script at a device path that records its arguments and exits with rc.
  void Install(const std::string& devicePath, int rc = 0) {
    const fs::path p = root_.string() + devicePath;
    std::ofstream(p) << "#!/bin/sh\necho \"" << devicePath << " $*\" >> \"$DEVICE_ROOT/calls\"\nexit " << rc << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string Calls() {
    std::ifstream in(root_ / "calls");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
};

TEST_F(DoReloadTest, RunsTheKindsCommand) {
  Install("/usr/bin/pkill");
  Install("/etc/init.d/S83-lighttpd", 3);
  ASSERT_TRUE(doReload(K::reloadLAN));
  ASSERT_TRUE(doReload(K::reloadWAN));
  auto failed = doReload(K::reloadWeb);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "exit status 3");
  EXPECT_EQ(Calls(), "/usr/bin/pkill -USR2 ifmgr\n/usr/bin/pkill -USR1 ifmgr\n/etc/init.d/S83-lighttpd restart\n");
  // A missing script that is not optional fails.
  EXPECT_FALSE(doReload(K::reloadNTP));
}

TEST_F(DoReloadTest, MissingDropbearIsSuccess) {
  EXPECT_TRUE(doReload(K::reloadSSH));
  EXPECT_EQ(Calls(), "");
  Install("/etc/init.d/S75-dropbear");
  EXPECT_TRUE(doReload(K::reloadSSH));
  EXPECT_EQ(Calls(), "/etc/init.d/S75-dropbear restart\n");
}

}  // namespace
}  // namespace cfg
