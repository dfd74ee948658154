#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "msg/json.h"
#include "sys/sys_testing.h"
#include "sys/system.h"

namespace sys {
namespace {

TEST(ParseUptime, SinglePrecisionMillisecondsOrZero) {
  struct Case {
    std::string content;
    std::uint64_t ms;
  } cases[] = {
      {"350735.47 1371155.38\n", 350735468},  // float32(350735.47) = 350735.46875
      {"12.5 20.1\n", 12500},
      {"0.00 0.00\n", 0},
      {"20000000.7 1.0\n", 20000000000},      // past 2^24 s: whole seconds only
      {"350735.47\n", 0},                     // one field
      {"350735.47  1371155.38\n", 0},         // two spaces: three fields
      {"abc 1.0\n", 0},
      {" 1.0\n", 0},
      {"-5.0 1.0\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUptime(c.content), c.ms) << c.content;
}

TEST(FormatRfc1123, UtcWithZoneName) {
  EXPECT_EQ(FormatRfc1123(0), "Thu, 01 Jan 1970 00:00:00 UTC");
  EXPECT_EQ(FormatRfc1123(1781443811), "Sun, 14 Jun 2026 13:30:11 UTC");
  EXPECT_EQ(FormatRfc1123(3920186119), "Tue, 23 Mar 2094 12:35:19 UTC");  // past a 32-bit time_t
  EXPECT_EQ(FormatRfc1123(-1), "Wed, 31 Dec 1969 23:59:59 UTC");
}

SystemInfo SampleInfo() {
  SystemInfo i;
  i.SerialNumber = "RL5021340012";
  i.UpTime = 350735468;
  i.Time = "Sun, 14 Jun 2026 13:30:11 UTC";
  i.Version = "4.2.17";
  i.Major = "4";
  i.Minor = "2";
  i.Build = "17";
  i.BuildType = "release";
  i.Version_Id = "4.2";
  i.Latitude = 45.5;
  i.Longitude = -73;
  i.WsTimeout = 30;
  return i;
}

TEST(SystemInfo, AttributeMapAndRecordJson) {
  EXPECT_EQ(msg::WriteJson(SampleInfo().ToAttributeMap()),
            R"({"build":"17","buildType":"release","latitude":45.5,"longitude":-73,"major":"4","minor":"2",)"
            R"("serialNumber":"RL5021340012","time":"Sun, 14 Jun 2026 13:30:11 UTC","upTime":350735468,)"
            R"("version":"4.2.17","versionId":"4.2","wsTimeout":30})");
  EXPECT_EQ(msg::WriteJson(SampleInfo().ToJson()),
            R"({"serialNumber":"RL5021340012","upTime":350735468,"time":"Sun, 14 Jun 2026 13:30:11 UTC","versio)"
            R"(n":"4.2.17","major":"4","minor":"2","build":"17","buildType":"release","version_id":"4.2","latit)"
            R"(ude":45.5,"longitude":-73,"wsTimeout":30})");
}

class SystemTest : public testing::DeviceTest {};

TEST_F(SystemTest, SystemInfoReadsReleaseFileAnewAndKeepsNumberTypes) {
  testing::WriteFile(Dev("/etc/os-release"),
                     "VERSION=\"4.2.17\"\nMAJOR_VER=\"4\"\nMINOR_VER=2\nBUILD_VER=\"17\"\nBUILD_TYPE=\"release\"\n");
  auto s = NewSystem("RL5021340012", "tenant-1", 45.5, -73.25, 30);
  EXPECT_EQ(s->GetSerialNumber(), "RL5021340012");
  testing::WriteFile(Dev("/etc/os-release"), "VERSION=\"4.3.1\"\nVERSION_ID=\"4.3\"\n");

  const auto before = std::time(nullptr);
  const SystemInfo info = s->GetSystemInfo();
  EXPECT_EQ(info.Version, "4.3.1");
  EXPECT_EQ(info.Version_Id, "4.3");
  EXPECT_EQ(info.Major, "");
  EXPECT_GT(info.UpTime, 0u);
  EXPECT_TRUE(info.Time == FormatRfc1123(before) || info.Time == FormatRfc1123(before + 1)) << info.Time;

  const nlohmann::json m = s->GetSystemInfoAsMap();
  EXPECT_EQ(m.size(), 12u);
  EXPECT_TRUE(m.at("upTime").is_number_unsigned());
  EXPECT_TRUE(m.at("latitude").is_number_float());
  EXPECT_TRUE(m.at("longitude").is_number_float());
  EXPECT_TRUE(m.at("wsTimeout").is_number_integer());
  EXPECT_EQ(m.at("versionId"), "4.3");
  EXPECT_FALSE(m.contains("version_id"));
}

TEST_F(SystemTest, RebootStartsScriptWithoutArguments) {
  const auto fifo = root_ / "reboot.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Script("/vlmr/scripts/reboot.sh", "echo \"args:$#\" > " + fifo.string() + "\n");

  auto s = NewSystem("sn", "", 0, 0, 30);
  ASSERT_TRUE(s->Reboot().has_value());
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "reboot script did not run";
  char buf[64] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "args:0\n");
  EXPECT_NE(Log().find("Rebooting ... "), std::string::npos);
}

TEST_F(SystemTest, RebootFailsWithoutAnExecutableScript) {
  auto s = NewSystem("sn", "", 0, 0, 30);
  const std::string script = Dev("/vlmr/scripts/reboot.sh").string();
  auto r = s->Reboot();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "stat " + script + ": no such file or directory");
  EXPECT_NE(Log().find("Unable to find " + script + ": stat "), std::string::npos);

  const auto marker = root_ / "ran";
  testing::WriteFile(script, "#!/bin/sh\ntouch " + marker.string() + "\n");  // not executable
  EXPECT_FALSE(s->Reboot().has_value());
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(Log().find("Rebooting"), std::string::npos);
}

TEST_F(SystemTest, ResetCellStatsRunsUsageToolAndReportsItsFailure) {
  const auto calls = root_ / "calls";
  Script("/vlmr/bin/usageModify", "echo \"$@\" >> " + calls.string() + "\n");
  auto s = NewSystem("sn", "", 0, 0, 30);
  ASSERT_TRUE(s->ResetCellStats().has_value());
  EXPECT_EQ(testing::ReadFile(calls), "reset_periodusage\n");
  EXPECT_NE(Log().find("WSSCONN:Cell data usage was reset"), std::string::npos);

  Script("/vlmr/bin/usageModify", "echo partial; exit 2\n");
  auto r = s->ResetCellStats();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "exit status 2");
  EXPECT_NE(Log().find("Unable to clear cell data usage: exit status 2"), std::string::npos);
}

}  // namespace
}  // namespace sys
