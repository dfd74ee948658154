#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "softether/connection/connection.h"
#include "softether/connection/log.h"
#include "softether/softEtherProtocol/softEther.h"
#include "softether/softEtherProtocol/testing.h"
#include "syslogger/syslogger.h"
#include "syslogger/testing.h"

namespace softEtherProtocol {
namespace {

std::string Error(const utils::Error& e) { return e.message; }

// Threads of the client (named "se-...") still running in this process.
std::size_t ClientThreads() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(e.path() / "comm"), name);
    n += name.starts_with("se-");
  }
  return n;
}

TEST(Results, EnumLink) {
  EXPECT_EQ(result::Links(Pack{}).value(), std::vector<Link>{});
  Pack p{{"AccountName", Element{typeUString, {std::string("a"), std::string("b")}}},
         {"ConnectedHubName", Element{typeString, {std::string("H"), std::string("H")}}},
         {"Hostname", Element{typeString, {std::string("x"), std::string("y")}}},
         {"Online", Element{typeInt, {1u, 0u}}},
         {"Connected", Element{typeInt, {0u, 1u}}},
         {"ConnectedTime", Element{typeInt64, {std::uint64_t{60}, std::uint64_t{0}}}},
         {"LastError", Element{typeInt, {0u, 5u}}}};
  auto links = result::Links(p);
  ASSERT_TRUE(links) << links.error().message;
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ((*links)[0], (Link{"a", "H", "x", true, false, std::chrono::sys_seconds(std::chrono::seconds(60)), 0}));
  EXPECT_EQ((*links)[1].LastError, 5u);

  Pack shortHost = p;
  shortHost["Hostname"].values.pop_back();
  EXPECT_EQ(Error(result::Links(shortHost).error()), "invalid response: different length");
  Pack noTime = p;
  noTime.erase("ConnectedTime");
  EXPECT_TRUE(Error(result::Links(noTime).error()).starts_with("invalid response: "));
  Pack textFlag = p;
  textFlag["Online"] = Element{typeString, {std::string("1"), std::string("0")}};
  EXPECT_EQ(Error(result::Links(textFlag).error()), "invalid response: not a boolean value");
}

TEST(Results, EnumLocalBridge) {
  Pack p{{"NumItem", Int(1)},
         {"DeviceName", Str("eth0")},
         {"HubNameLB", Str("BRIDGE")},
         {"Online", Int(1)},
         {"Active", Int(1)},
         {"TapMode", Int(0)}};
  auto b = result::LocalBridges(p);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*b, (std::vector<Bridge>{{"eth0", "BRIDGE", true, true, false}}));
  EXPECT_EQ(result::LocalBridges(Pack{{"NumItem", Int(0)}}).value(), std::vector<Bridge>{});

  struct Case {
    const char* what;
    Pack p;
    std::string error;
  } cases[] = {
      {"no NumItem", Pack{}, ""},
      {"NumItem without value", Pack{{"NumItem", Element{typeInt, {}}}}, ""},
      {"NumItem a string", Pack{{"NumItem", Str("1")}}, "invalid response: not an integer value"},
      {"two announced, one given", [&] { Pack q = p; q["NumItem"] = Int(2); return q; }(),
       "invalid response: different length"},
      {"Active a string", [&] { Pack q = p; q["Active"] = Str("yes"); return q; }(), "invalid response: not a boolean value"},
  };
  for (const auto& c : cases) {
    auto r = result::LocalBridges(c.p);
    ASSERT_FALSE(r) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(Error(r.error()).starts_with("invalid response: ")) << c.what;
    } else {
      EXPECT_EQ(Error(r.error()), c.error) << c.what;
    }
  }
}

TEST(Results, FlushAndEnumListener) {
  EXPECT_EQ(result::FlushValue(Pack{{"IntValue", Int(7)}}).value(), 7u);
  EXPECT_EQ(Error(result::FlushValue(Pack{{"IntValue", Element{typeInt, {1u, 2u}}}}).error()),
            "invalid response: expected 1 value");
  EXPECT_EQ(Error(result::FlushValue(Pack{{"IntValue", Str("7")}}).error()), "invalid response: not an integer value");
  EXPECT_TRUE(Error(result::FlushValue(Pack{}).error()).starts_with("invalid response: "));

  Pack l{{"Ports", Element{typeInt, {443u, 0x10000u + 992u}}}, {"Enables", Element{typeInt, {0u, 1u}}}};
  EXPECT_EQ(result::Listeners(l).value(), (std::map<std::uint16_t, bool>{{443, false}, {992, true}}));
  l["Enables"].values.pop_back();
  EXPECT_EQ(Error(result::Listeners(l).error()), "invalid response: different length");
  EXPECT_TRUE(Error(result::Listeners(Pack{{"Enables", Int(1)}}).error()).starts_with("invalid response: "));
}

TEST(ConfigureListeners, CallSequences) {
  struct Case {
    std::map<std::uint16_t, bool> listeners;
    std::vector<std::string> calls;
  } cases[] = {
      {{{443, false}, {992, true}, {5555, true}},
       {"EnumListener", "EnableListener 443 true", "DeleteListener 992", "DeleteListener 5555"}},
      {{}, {"EnumListener", "CreateListener 443 true"}},
      {{{443, true}}, {"EnumListener"}},
  };
  for (const auto& c : cases) {
    auto state = std::make_shared<testing::FakeBridgeState>();
    state->listeners = c.listeners;
    testing::FakeApi api(state);
    ASSERT_TRUE(configureListeners(api, {443}));
    EXPECT_EQ(state->calls, c.calls);
    EXPECT_EQ(state->listeners, (std::map<std::uint16_t, bool>{{443, true}}));
  }
  // The first failing call ends it.
  auto state = std::make_shared<testing::FakeBridgeState>();
  state->listeners = {{443, false}, {992, true}};
  state->failing = {"EnableListener"};
  testing::FakeApi api(state);
  auto r = configureListeners(api, {443});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "EnableListener failed");
  EXPECT_EQ(state->calls, (std::vector<std::string>{"EnumListener", "EnableListener 443 true"}));
}

TEST(Login, PasswordProof) {
  // The password's SHA-0 alone without a challenge; with one, a different proof.
  const std::string p = hashPassword("", "");
  EXPECT_EQ(p.size(), 20u);
  const std::string proof = hashPassword("", "challenge");
  EXPECT_EQ(proof.size(), 20u);
  EXPECT_NE(proof, p);
  EXPECT_EQ(proof, hashPassword("", "challenge"));
  EXPECT_NE(proof, hashPassword("x", "challenge"));
}

TEST(Init, OnlyTheLoopbackAdminAddress) {
  for (const char* addr : {"127.0.0.1:444", "localhost:443", " 127.0.0.1:443", "127.0.0.1:443 ", "127.0.0.2:443", ""}) {
    auto start = std::chrono::steady_clock::now();
    auto r = InitSoftEtherConnection(addr);
    ASSERT_FALSE(r) << addr;
    EXPECT_EQ(r.error().message, "Failed to validate the IP/port for communication");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
}

// A port with nothing listening: dials about once a second until the limit,
// then the timeout text, and no task left dialling.
TEST(Init, NothingListeningTimesOut) {
  syslogger::testing::CapturedLog log;
  connection::SetLogSink(&syslogger::Emit);
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));  // bound, not listening
  auto r = InitOverConnector(connection::InitializeDial(addr), Limits{std::chrono::milliseconds(2500)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "timeout initiating connection");
  int dials = 0;
  for (const auto& m : log.Messages()) dials += m.starts_with("Error while connecting to SoftEther: ");
  EXPECT_GE(dials, 2);
  EXPECT_LE(dials, 4);
  // The connection task has ended. A joined thread can still be listed for a
  // moment while the kernel finishes its exit (longer on a loaded machine).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ClientThreads() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ClientThreads(), 0u);
  connection::SetLogSink(nullptr);
  ::close(s);
}

}  // namespace
}  // namespace softEtherProtocol
