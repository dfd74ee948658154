#include "cell/cell.h"

#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "msg/json.h"
#include "sys/sys_testing.h"

namespace cell {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseInt64, AcceptsPlainSignedDecimalsOnly) {
  struct Case {
    const char* text;
    std::int64_t value;
    const char* error;
  } cases[] = {
      {"0", 0, nullptr},
      {"42", 42, nullptr},
      {"+42", 42, nullptr},
      {"-42", -42, nullptr},
      {"9223372036854775807", kMax, nullptr},
      {"-9223372036854775808", kMin, nullptr},
      {"9223372036854775808", 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {" 5", 0, "strconv.ParseInt: parsing \" 5\": invalid syntax"},
      {"5\r", 0, "strconv.ParseInt: parsing \"5\\r\": invalid syntax"},
      {"0x10", 0, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"1_000", 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseInt64(c.text);
    if (c.error) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message, c.error);
    } else {
      ASSERT_TRUE(v) << v.error().message;
      EXPECT_EQ(*v, c.value);
    }
  }
}

TEST(LinkDetails, ReadsLinesByPosition) {
  const std::int64_t now = 1'700'000'000;
  const LinkDetails d =
      ParseLinkDetails("1699999940\n734003200\n52428800\n8839211\n1203344\n10485760\n31457280\n1699999000\n2\n", now);
  EXPECT_EQ(d.lastUpdate, 1699999940);
  EXPECT_EQ(d.previousUsage, 734003200);
  EXPECT_EQ(d.currentUsage, 52428800);
  EXPECT_EQ(d.sinceConnectedRX, 8839211);
  EXPECT_EQ(d.sinceConnectedTX, 1203344);
  EXPECT_EQ(d.todayUsage, 10485760);
  EXPECT_EQ(d.yesterdayUsage, 31457280);
  EXPECT_EQ(d.linkTime, 1000);
  EXPECT_EQ(d.disconnectCount, 2);
}

TEST(LinkDetails, BadAndMissingLinesReadAsZeroAndHugeOnesAsTheLimit) {
  const std::int64_t now = 1'700'000'000;
  const LinkDetails three = ParseLinkDetails("1\n2\n3\n", now);
  EXPECT_EQ(three.currentUsage, 3);
  EXPECT_EQ(three.sinceConnectedRX, 0);
  EXPECT_EQ(three.disconnectCount, 0);
  EXPECT_EQ(three.linkTime, now);

  const LinkDetails odd = ParseLinkDetails(" 7\nabc\n99999999999999999999\n-99999999999999999999\n5\r\n\n", now);
  EXPECT_EQ(odd.lastUpdate, 0);  // lines are not trimmed
  EXPECT_EQ(odd.previousUsage, 0);
  EXPECT_EQ(odd.currentUsage, kMax);
  EXPECT_EQ(odd.sinceConnectedRX, kMin);
  EXPECT_EQ(odd.sinceConnectedTX, 0);
  EXPECT_EQ(ParseLinkDetails("", now).lastUpdate, 0);
  // A connect time at the 64-bit limits wraps the link time instead of overflowing.
  EXPECT_EQ(ParseLinkDetails("0\n0\n0\n0\n0\n0\n0\n-99999999999999999999\n", now).linkTime, kMin + now);
  EXPECT_EQ(ParseLinkDetails("0\n0\n0\n0\n0\n0\n0\n99999999999999999999\n", -2).linkTime, kMax);
}

TEST(CellData, JsonCarriesEveryFieldUnderItsKey) {
  sys::RldSharedStat shared;
  shared.CellularStats.SignalLevel = -3;
  std::memcpy(shared.CellularStats.NetworkName.data(), "Carrier", 7);  // then 25 zero bytes
  std::memcpy(shared.CellularStats.ConnType.data(), "LTE", 3);
  LinkDetails link{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const CellData c = MakeCellData(shared, link);
  EXPECT_EQ(msg::WriteJson(c.ToJson()),
            R"({"signalLevel":-3,"networkName":"Carrier","networkType":"LTE","linkTime":8,"currentUsage":3,"pre)"
            R"(viousUsage":2,"disconnectCount":9,"lastUpdate":1,"todayUsage":6,"yesterdayUsage":7,"sinceConnect)"
            R"(edRX":4,"sinceConnectedTX":5})");
  EXPECT_EQ(msg::WriteJson(DebugInfo{3}.ToJson()), R"({"radioCrashCount":3})");
}

class CellDevice : public sys::testing::DeviceTest {};

TEST_F(CellDevice, GetCellDataCombinesTheRecordAndTheUsageTool) {
  std::vector<std::uint8_t> record(sys::sharedStatSize, 0);
  record[164] = 4;
  std::memcpy(record.data() + 168, "LTE", 3);
  std::memcpy(record.data() + 184, "Carrier", 7);
  sys::testing::WriteFile(Dev("/tmp/SerEncapStat"), std::string(record.begin(), record.end()));
  const std::int64_t linkUp = static_cast<std::int64_t>(std::time(nullptr)) - 1000;
  Script("/vlmr/bin/usageModify",
         "[ \"$1\" = read ] || exit 1\nprintf '10\\n20\\n30\\n40\\n50\\n60\\n70\\n" + std::to_string(linkUp) +
             "\\n3\\n'\n");
  const CellData c = GetCellData();
  EXPECT_EQ(c.SignalLevel, 4);
  EXPECT_EQ(c.NetworkName, "Carrier");
  EXPECT_EQ(c.NetworkType, "LTE");
  EXPECT_EQ(c.LastUpdate, 10);
  EXPECT_EQ(c.CurrentUsage, 30);
  EXPECT_EQ(c.DisconnectCount, 3);
  EXPECT_GE(c.LinkTime, 1000);
  EXPECT_LE(c.LinkTime, 1002);
}

TEST_F(CellDevice, FailingUsageToolGivesZeroFigures) {
  fs::create_directories(Dev("/tmp"));
  Script("/vlmr/bin/usageModify", "echo 5; exit 1\n");
  const LinkDetails d = getLinkDetails();
  EXPECT_EQ(d.lastUpdate, 0);
  EXPECT_EQ(d.linkTime, 0);
  EXPECT_NE(Log().find("Unable to get the Link details"), std::string::npos) << Log();
}

TEST_F(CellDevice, RadioCrashCountNeedsExactlyOneInteger) {
  struct Case {
    const char* content;
    std::int64_t want;
    const char* log;
  } cases[] = {
      {"3\n", 3, nullptr},
      {"  12  ", 12, nullptr},
      {"3 4", 0, "Malformed stats file"},
      {"", 0, nullptr},
      {"x\n", 0, "Malformed stats file: strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  const std::string path = RadioCrashCountPath();
  EXPECT_EQ(path, Dev("/vlmr/etc/RadioCrashCnt").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    sys::testing::WriteFile(path, c.content);
    const size_t before = Log().size();
    EXPECT_EQ(getRadioCrashCount(path), c.want);
    if (c.log) {
      EXPECT_NE(Log().find(c.log, before), std::string::npos) << Log();
    }
  }
  fs::remove(path);
  EXPECT_EQ(getRadioCrashCount(path), 0);
  EXPECT_NE(Log().find("Unable to load file: " + path), std::string::npos);
}

}  // namespace
}  // namespace cell
