#include "sys/ifconfig.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "msg/json.h"
#include "sys/sys_testing.h"

namespace sys {
namespace {

// A router's ifconfig: Ethernet LAN, an Ethernet port without IPv4, the
// cellular interface up but not running, loopback and a PPP link.
constexpr char kIfconfig[] =
    "eth0      Link encap:Ethernet  HWaddr 00:1B:44:11:3A:B7  \n"
    "          inet addr:192.168.1.1  Bcast:192.168.1.255  Mask:255.255.255.0\n"
    "          inet6 addr: fe80::21b:44ff:fe11:3ab7/64 Scope:Link\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
    "          RX packets:183562 errors:2 dropped:12 overruns:0 frame:0\n"
    "          TX packets:120931 errors:3 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:1000 \n"
    "          RX bytes:48211349 (45.9 MiB)  TX bytes:19911244 (18.9 MiB)\n"
    "\n"
    "eth1      Link encap:Ethernet  HWaddr 00:1B:44:11:3A:B8  \n"
    "          UP BROADCAST MULTICAST  MTU:1500  Metric:1\n"
    "          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
    "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:1000 \n"
    "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n"
    "\n"
    "lo        Link encap:Local Loopback  \n"
    "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
    "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n"
    "          RX packets:4512 errors:0 dropped:0 overruns:0 frame:0\n"
    "          TX packets:4512 errors:0 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:1000 \n"
    "          RX bytes:401236 (391.8 KiB)  TX bytes:401236 (391.8 KiB)\n"
    "\n"
    "ppp0      Link encap:Point-to-Point Protocol  \n"
    "          inet addr:10.64.12.7  P-t-P:10.64.64.64  Mask:255.255.255.255\n"
    "          UP POINTOPOINT RUNNING NOARP MULTICAST  MTU:1500  Metric:1\n"
    "          RX packets:8841 errors:0 dropped:0 overruns:0 frame:0\n"
    "          TX packets:9012 errors:0 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:3 \n"
    "          RX bytes:3303121 (3.1 MiB)  TX bytes:1101299 (1.0 MiB)\n"
    "\n"
    "wwan0     Link encap:Ethernet  HWaddr 02:50:F3:00:00:00  \n"
    "          inet addr:100.77.4.21  Mask:255.255.255.252\n"
    "          UP BROADCAST MULTICAST  MTU:1500  Metric:1\n"
    "          RX packets:99999999999999999999 errors:0 dropped:0 overruns:0 frame:0\n"
    "          TX packets:7 errors:0 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:1000 \n"
    "          RX bytes:1.5 (0.0 B)  TX bytes:420 (420.0 B)\n"
    "\n";

class IfconfigTest : public testing::DeviceTest {};

TEST_F(IfconfigTest, ParsesEachBlockOnItsOwn) {
  const Interfaces got = ParseIfconfig(kIfconfig);
  const Interfaces want = {
      {"eth0", {"eth0", true, "00:1B:44:11:3A:B7", "192.168.1.1", "255.255.255.0", 183562, 2, 120931, 3, 48211349,
                19911244}},
      // Not running; counters that do not parse (overflow, a fraction) are 0.
      {"wwan0", {"wwan0", false, "02:50:F3:00:00:00", "100.77.4.21", "255.255.255.252", 0, 0, 7, 0, 0, 420}},
  };
  EXPECT_EQ(got, want);
  const std::string log = Log();
  EXPECT_NE(log.find("Skipping interface lo"), std::string::npos);
  EXPECT_NE(log.find("Unable to parse Interface eth1"), std::string::npos);  // no IPv4 address
  EXPECT_NE(log.find("Unable to parse Interface ppp0"), std::string::npos);  // no hardware address
  EXPECT_NE(log.find("Parsed interface {eth0 true 00:1B:44:11:3A:B7 192.168.1.1 255.255.255.0 183562 2 120931 3 "
                     "48211349 19911244}"),
            std::string::npos)
      << log;
}

// The pattern the block matcher stands for, as a regular expression.
std::optional<InterfaceFields> MatchWithPattern(std::string_view block) {
  static const RE2 re(
      R"((?ims)^([A-z]*\d).* HWaddr\s+([A-z0-9:]*).*inet addr:([0-9.]+).* Mask:([0-9.]+).* RX packets:([0-9.]+).*errors:([0-9.]+).* TX packets:([0-9.]+).*errors:([0-9.]+).* RX bytes:([0-9.]+) .* TX bytes:([0-9.]+))");
  std::array<re2::StringPiece, 11> g;
  if (!re.Match(block, 0, block.size(), RE2::UNANCHORED, g.data(), static_cast<int>(g.size()))) return std::nullopt;
  InterfaceFields out;
  for (size_t i = 0; i < g.size(); ++i) out[i] = std::string_view(g[i].data(), g[i].size());
  return out;
}

// Same groups as the pattern, on real blocks, on blocks whose fields come
// in odd places (where the greedy ".*"s decide) and on the fuzzer's
// seeds.  Groups are compared by position, not only by text.
TEST(IfconfigMatch, SameGroupsAsThePattern) {
  std::vector<std::string> blocks = {
      kIfconfig,
      "eth10     Link encap:Ethernet  HWaddr 00:1B:44:11:3A:B7  \n"  // the pattern's name stops at one digit
      "          inet addr:10.0.0.1  Mask:255.0.0.0\n"
      "          RX packets:1 errors:2 dropped:0\n          TX packets:3 errors:4 dropped:0\n"
      "          RX bytes:5 (5 B)  TX bytes:6 (6 B)\n",
      "ETH0 hwaddr\tAA:BB INET ADDR:1.2.3.4 mask:255.0 rx PACKETS:9 ERRORS:8 tx packets:7 errors:6 rx bytes:5  tx "
      "bytes:4",
      // Repeated fields: the last one that leaves room for the rest wins.
      "br0 HWaddr 11:22 HWaddr 33:44 inet addr:1.1.1.1 inet addr:2.2.2.2 Mask:1 Mask:2 RX packets:3 errors:4 "
      "TX packets:5 errors:6 errors:7 RX bytes:8 RX bytes:9 TX bytes:10 TX bytes:11 RX bytes:12",
      // Values that run into the next literal, no space after RX bytes, blanks that end the text.
      "a1 HWaddr 00:11inet addr:1.2 Mask:3.4 RX packets:5errors:6 TX packets:7errors:8 RX bytes:9 TX bytes:1.0.",
      "a1 HWaddr 00 inet addr:1 Mask:2 RX packets:3 errors:4 TX packets:5 errors:6 RX bytes:7(x) TX bytes:8",
      "x\n  y\neth2 ... HWaddr \n\t inet addr:1 Mask:2 RX packets:3 errors:4 TX packets:5 errors:6 RX bytes:7 "
      "TX bytes:8\neth3",
      "eth0 HWaddr  inet addr:1 Mask:2 RX packets:3 errors:4 TX packets:5 errors:6 RX bytes:7 TX bytes:",
      "[_`^\\]9 HWaddr Z inet addr:.. Mask:. RX packets:. errors:. TX packets:. errors:. RX bytes:.  TX bytes:.",
      "",
  };
  const std::filesystem::path seeds = std::filesystem::path(SOURCE_ROOT) / "fuzz/corpus/ifconfig";
  for (const auto& e : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    blocks.push_back(text.str());
  }
  int matched = 0;
  for (const std::string& text : blocks) {
    std::string_view rest = text;
    while (true) {
      const size_t cut = rest.find("\n\n");
      const std::string_view block = rest.substr(0, cut);
      const auto want = MatchWithPattern(block);
      const auto got = MatchInterfaceBlock(block);
      ASSERT_EQ(got.has_value(), want.has_value()) << block;
      if (want) {
        ++matched;
        for (size_t i = 0; i < want->size(); ++i) {
          EXPECT_EQ((*got)[i], (*want)[i]) << "group " << i << " of " << block;
          EXPECT_EQ((*got)[i].data(), (*want)[i].data()) << "group " << i << " of " << block;
        }
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 2);
    }
  }
  EXPECT_GE(matched, 12);
}

TEST_F(IfconfigTest, RecordJsonKeys) {
  const InterfaceData d{"eth0", true, "00:1B:44:11:3A:B7", "192.168.1.1", "255.255.255.0", 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(msg::WriteJson(d.ToJson()),
            R"({"name":"eth0","up":true,"macAddress":"00:1B:44:11:3A:B7","ipAddress":"192.168.1.1","netmask":"2)"
            R"(55.255.255.0","rxPackets":1,"rxErrors":2,"txPackets":3,"txErrors":4,"rxBytes":5,"txBytes":6})");
}

TEST_F(IfconfigTest, RunsDeviceToolWithLangC) {
  const auto env = root_ / "env";
  Script("/sbin/ifconfig", "echo \"$# LANG=$LANG\" > " + env.string() + "\ncat <<'EOF'\n" + kIfconfig + "EOF\n");
  ::unsetenv("LANG");
  EXPECT_EQ(GetInterfaces().size(), 2u);
  EXPECT_EQ(testing::ReadFile(env), "0 LANG=C\n");
}

TEST_F(IfconfigTest, FallsBackToPathThenGivesEmptyTable) {
  Script("ifconfig", "cat <<'EOF'\n" + std::string(kIfconfig) + "EOF\n");  // on PATH only
  EXPECT_EQ(GetInterfaces().count("eth0"), 1u);

  std::filesystem::remove(root_ / "bin" / "ifconfig");
  ::setenv("PATH", (root_ / "bin").c_str(), 1);
  EXPECT_TRUE(GetInterfaces().empty());
  EXPECT_NE(Log().find("Failed to parse ifconfig: fork/exec ifconfig: no such file or directory"), std::string::npos)
      << Log();

  Script("/sbin/ifconfig", "echo partial; exit 1\n");
  EXPECT_TRUE(GetInterfaces().empty());
  EXPECT_NE(Log().find("Failed to parse ifconfig: exit status 1"), std::string::npos);
}

}  // namespace
}  // namespace sys
