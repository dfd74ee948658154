#include "sys/route.h"

#include <gtest/gtest.h>

#include "msg/json.h"
#include "sys/sys_testing.h"

namespace sys {
namespace {

constexpr char kHeader[] =
    "Kernel IP routing table\n"
    "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n";

class RouteTest : public testing::DeviceTest {};

TEST_F(RouteTest, ParsesLinesLastDuplicateWins) {
  const Routes got = ParseRouteTable(std::string(kHeader) +
                                     "0.0.0.0         10.64.64.64     0.0.0.0         UG    0      0        0 ppp0\n"
                                     "10.64.64.64     0.0.0.0         255.255.255.255 UH    0      0        0 ppp0\n"
                                     "this is no route\n"
                                     "\n"
                                     "192.168.1.0     0.0.0.0         255.255.255.0   U     0      0        0 eth0\n"
                                     "0.0.0.0         192.168.1.254   0.0.0.0         UG    10     0       12 eth0\n");
  const Routes want = {
      {"0.0.0.0", {"0.0.0.0", "192.168.1.254", "0.0.0.0", "UG", "10", "0", "12", "eth0"}},
      {"10.64.64.64", {"10.64.64.64", "0.0.0.0", "255.255.255.255", "UH", "0", "0", "0", "ppp0"}},
      {"192.168.1.0", {"192.168.1.0", "0.0.0.0", "255.255.255.0", "U", "0", "0", "0", "eth0"}},
  };
  EXPECT_EQ(got, want);
  const std::string log = Log();
  EXPECT_NE(log.find("Unable to parse route entry this is no route"), std::string::npos);
  EXPECT_NE(log.find("Skip route parse for empty route entry"), std::string::npos);
  EXPECT_NE(log.find("Parsed route entry {10.64.64.64 0.0.0.0 255.255.255.255 UH 0 0 0 ppp0}"), std::string::npos);
}

TEST_F(RouteTest, HeadersOnlyOrLessGiveEmptyTable) {
  for (const std::string& out : {std::string(kHeader), std::string(), std::string("Kernel IP routing table")}) {
    EXPECT_TRUE(ParseRouteTable(out).empty()) << out;
  }
}

TEST_F(RouteTest, RecordJsonSendsDestinationAsName) {
  const RouteEntryData r{"0.0.0.0", "10.64.64.64", "0.0.0.0", "UG", "0", "0", "0", "ppp0"};
  EXPECT_EQ(msg::WriteJson(r.ToJson()),
            R"({"name":"0.0.0.0","gateway":"10.64.64.64","genmask":"0.0.0.0","flags":"UG","metric":"0","referen)"
            R"(ces":"0","use":"0","interface":"ppp0"})");
}

TEST_F(RouteTest, RunsRouteDashN) {
  const auto args = root_ / "args";
  Script("/sbin/route", "printf '%s\\n' \"$*\" > " + args.string() + "\ncat <<'EOF'\n" + std::string(kHeader) +
                            "0.0.0.0         10.64.64.64     0.0.0.0         UG    0      0        0 ppp0\nEOF\n");
  const Routes routes = GetRoutes();
  ASSERT_EQ(routes.count("0.0.0.0"), 1u);
  EXPECT_EQ(routes.at("0.0.0.0").Gateway, "10.64.64.64");
  EXPECT_EQ(testing::ReadFile(args), "-n\n");

  Script("/sbin/route", "exit 4\n");
  EXPECT_TRUE(GetRoutes().empty());
  EXPECT_NE(Log().find("Failed to parse route: exit status 4"), std::string::npos);
}

}  // namespace
}  // namespace sys
