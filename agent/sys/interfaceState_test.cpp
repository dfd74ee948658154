#include "sys/interfaceState_linux.h"

#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "sys/sys_testing.h"
#include "utils/testing_task.h"

namespace sys {
namespace {

using namespace std::chrono_literals;

// One netlink message as the kernel lays it out, padded to 4 bytes.
std::string Message(std::uint16_t type, const std::string& payload, std::uint32_t lenOverride = 0) {
  nlmsghdr h{};
  h.nlmsg_len = lenOverride ? lenOverride : static_cast<std::uint32_t>(sizeof h + payload.size());
  h.nlmsg_type = type;
  h.nlmsg_seq = 7;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out += payload;
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

std::string LinkPayload(unsigned flags) {
  ifinfomsg ifi{};
  ifi.ifi_index = 2;
  ifi.ifi_flags = flags;
  return std::string(reinterpret_cast<const char*>(&ifi), sizeof ifi) + std::string("\x08\x00\x03\x00eth0", 8);
}

TEST(ParseNetlinkMessages, SplitsPaddedMessagesAndRefusesBadLengths) {
  auto msgs = ParseNetlinkMessages(Message(RTM_NEWLINK, LinkPayload(IFF_UP)) + Message(NLMSG_DONE, "abc"));
  ASSERT_TRUE(msgs.has_value()) << msgs.error().message;
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].Type, RTM_NEWLINK);
  EXPECT_EQ((*msgs)[0].Seq, 7u);
  EXPECT_EQ((*msgs)[0].Data, LinkPayload(IFF_UP));
  EXPECT_EQ((*msgs)[1].Type, NLMSG_DONE);
  EXPECT_EQ((*msgs)[1].Data, "abc");  // padding is not data

  struct Case {
    std::string datagram;
    std::string error;
  } bad[] = {
      {std::string(15, '\0'), "Got short response from netlink"},
      {Message(RTM_NEWLINK, "", 8), "invalid argument"},                         // length below the header
      {Message(RTM_NEWLINK, LinkPayload(0), 200), "invalid argument"},           // past the datagram
      {Message(NLMSG_DONE, "") + Message(RTM_NEWLINK, "", 4), "invalid argument"}, // a bad second message
      {Message(RTM_NEWLINK, "", 0xFFFFFFFF), "invalid argument"},  // padded, wraps a 32-bit size
  };
  for (const auto& c : bad) {
    auto r = ParseNetlinkMessages(c.datagram);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}

class CheckMessageTest : public testing::DeviceTest {};

TEST_F(CheckMessageTest, OnlyLinkMessagesAreChangesAndOnlyStoppedLinksSignal) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    bool change;
    bool signalled;
    std::string logged;
  } cases[] = {
      {NLMSG_DONE, "", false, false, "done Message received"},
      {RTM_NEWNEIGH, std::string(12, '\0'), false, false, ""},
      {RTM_DELNEIGH, std::string(12, '\0'), false, false, ""},
      {RTM_NEWLINK, LinkPayload(IFF_UP | IFF_RUNNING), true, false, "Interface state changed to running"},
      {RTM_NEWLINK, LinkPayload(IFF_UP), true, true, "Interface state changed to NOT running"},
      {RTM_DELLINK, LinkPayload(0), false, false, "unknown header type"},
      {RTM_NEWQDISC, std::string(20, '\0'), false, false, "unknown header type"},
  };
  for (const auto& c : cases) {
    auto msgs = ParseNetlinkMessages(Message(c.type, c.payload));
    ASSERT_TRUE(msgs.has_value());
    bool signalled = false;
    const auto before = Log().size();
    EXPECT_EQ(checkMessage(msgs->front(), [&] { signalled = true; }), c.change) << c.type;
    EXPECT_EQ(signalled, c.signalled) << c.type;
    const std::string logged = Log().substr(before);
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "") << c.type;
    } else {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << c.type << ": " << logged;
    }
  }
}

class SignalTagrelayTest : public testing::DeviceTest {};

TEST_F(SignalTagrelayTest, KillsThePidThatPgrepPrints) {
  const auto calls = root_ / "calls";
  struct Case {
    std::string pgrep;  // script body
    std::string want;   // recorded calls
  } cases[] = {
      {"echo 4242", "pgrep -f tagrelay\nkill -10 4242\n"},
      {"exit 1", "pgrep -f tagrelay\n"},    // no such process
      {"echo 7", "pgrep -f tagrelay\n"},    // shorter than 3 bytes
  };
  Script("kill", "echo \"kill $*\" >> " + calls.string() + "\n");
  for (const auto& c : cases) {
    std::filesystem::remove(calls);
    Script("pgrep", "echo \"pgrep $*\" >> " + calls.string() + "\n" + c.pgrep + "\n");
    SignalTagrelay();
    EXPECT_EQ(testing::ReadFile(calls), c.want) << c.pgrep;
  }
  EXPECT_NE(Log().find("Sending SIGUSR1 signal to tagrelay"), std::string::npos);
}

// Sets a network interface's IFF_UP flag.
bool SetLinkUp(const char* name, bool up) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (up) {
    req.ifr_flags |= IFF_UP;
  } else {
    req.ifr_flags &= ~IFF_UP;
  }
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

class LinkMonitorTest : public testing::DeviceTest {};

// Runs the monitor in a network namespace of its own (this thread only)
// and toggles its loopback interface, whose link messages are real.
TEST_F(LinkMonitorTest, PassesRealLinkChangesOnAndSignalsOnLinkDown) {
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(home, 0);
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(home);
    GTEST_SKIP() << "no network namespace for this test: " << std::strerror(errno);
  }
  const auto calls = root_ / "calls";
  Script("pgrep", "echo 4242\n");
  Script("kill", "echo \"kill $*\" >> " + calls.string() + "\n");
  {
    auto consumer = utils::MakeChan<bool>(0);
    auto monitor = std::make_unique<LinkMonitor>(consumer);
    ASSERT_TRUE(monitor->Running());

    ASSERT_TRUE(SetLinkUp("lo", true));
    EXPECT_EQ(consumer->RecvFor(utils::testing::kLong), std::optional<bool>(true));

    // Each change is handed over only after the decision about it, so the
    // signal has been sent once a change for the link going down arrives.
    ASSERT_TRUE(SetLinkUp("lo", false));
    for (int i = 0; i < 10 && !std::filesystem::exists(calls); ++i) {
      ASSERT_EQ(consumer->RecvFor(utils::testing::kLong), std::optional<bool>(true));
    }
    EXPECT_EQ(testing::ReadFile(calls), "kill -10 4242\n");

    // More changes wait for a reader that never comes; stopping still ends
    // both tasks.
    ASSERT_TRUE(SetLinkUp("lo", true));
    utils::testing::Task stop([&] { monitor.reset(); });
    EXPECT_TRUE(stop.DoneWithin());
  }
  EXPECT_EQ(::setns(home, CLONE_NEWNET), 0);
  ::close(home);
}

}  // namespace
}  // namespace sys
