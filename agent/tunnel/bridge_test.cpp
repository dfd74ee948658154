#include "tunnel/bridge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "softether/softEtherProtocol/testing.h"
#include "syslogger/testing.h"
#include "utils/testing_task.h"

namespace tunnel {

// States in failure messages: names, kinds and wall times in seconds.
void PrintTo(const State& s, std::ostream* os) {
  *os << "{";
  for (const auto& c : s.CascadeConnections)
    *os << " " << c.Name << (c.IsPDN ? "(pdn)@" : "@")
        << std::chrono::duration_cast<std::chrono::seconds>(c.Created.time_since_epoch()).count();
  *os << " }";
}

namespace {

using namespace std::chrono_literals;
using softEtherProtocol::testing::FakeApi;
using softEtherProtocol::testing::FakeBridgeState;

class MemoryState : public StateManager {
 public:
  State state;
  int saves = 0;
  std::string failure;  // when set, every save fails with it (a full disk)
  utils::Expected<State> LoadState() override { return state; }
  utils::Status SaveState(const State& s) override {
    ++saves;
    if (!failure.empty()) return utils::Fail(failure);
    state = s;
    return {};
  }
};

std::vector<std::string> Names(const State& s) {
  std::vector<std::string> out;
  for (const auto& c : s.CascadeConnections) out.push_back(c.Name + (c.IsPDN ? "(pdn)" : ""));
  return out;
}

// A bridge against the fake service; the fake's call log also records the
// service starts and stops and the command scripts.
struct Fixture {
  std::shared_ptr<FakeBridgeState> svc = std::make_shared<FakeBridgeState>();
  MemoryState store;
  bool loginFails = false;
  std::string runFailure;                                     // when set, the commands fail with it,
  bool runFailsLate = false;                                  // after making the cascade connection
  std::optional<std::chrono::system_clock::time_point> wall;  // the wall clock, when set

  void Note(const std::string& what) {
    std::lock_guard lk(svc->mu);
    svc->calls.push_back(what);
  }
  Env MakeEnv() {
    Env env;
    env.login = [this]() -> utils::Expected<std::unique_ptr<softEtherProtocol::Api>> {
      if (loginFails) return utils::Fail("timeout initiating connection");
      return std::make_unique<FakeApi>(svc);
    };
    env.start = [this]() -> utils::Status { Note("start"); return {}; };
    env.stop = [this]() -> utils::Status { Note("stop"); return {}; };
    env.run = [this](const std::vector<std::string>& commands) -> utils::Status {
      std::string all;
      for (const auto& c : commands) all += c + ";";
      Note("run " + all);
      // The commands create the cascade connection that the request names.
      std::lock_guard lk(svc->mu);
      if (runFailure.empty() || runFailsLate) svc->links.push_back(commands.empty() ? "" : commands[0]);
      if (!runFailure.empty()) return utils::Fail(runFailure);
      return {};
    };
    env.bridgeCheckPause = 1ms;
    env.now = [this] { return wall ? *wall : std::chrono::system_clock::now(); };
    return env;
  }
  std::unique_ptr<Bridge> Make() {
    setDone();
    auto b = New(store, MakeEnv());
    EXPECT_TRUE(b) << (b ? "" : b.error().message);
    svc->calls.clear();
    return b ? std::move(*b) : nullptr;
  }
  std::vector<std::string> Calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : svc->calls)
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }
};

TEST(Bridge, AThirdTunnelOfAKindDeletesTheOldestBeforeItsCommandsRun) {
  Fixture f;
  auto b = f.Make();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->OpenTunnel("P", true, {"P"}));
  ASSERT_TRUE(b->OpenTunnel("A", false, {"A"}));
  ASSERT_TRUE(b->OpenTunnel("B", false, {"B"}));
  f.svc->calls.clear();
  ASSERT_TRUE(b->OpenTunnel("C", false, {"C", " x"}));
  EXPECT_EQ(f.svc->calls, (std::vector<std::string>{"start", "DeleteLink BRIDGE A", "Flush", "run C; x;"}));
  EXPECT_EQ(Names(f.store.state), (std::vector<std::string>{"C", "B", "P(pdn)"}));
  EXPECT_EQ(f.svc->opened, f.svc->closed);  // every operation closed its client
}

TEST(Bridge, CloseTunnel) {
  Fixture f;
  auto b = f.Make();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->OpenTunnel("same", true, {"same"}));
  ASSERT_TRUE(b->OpenTunnel("same", false, {"same"}));

  // A name in both lists: the sra entry goes.
  ASSERT_TRUE(b->CloseTunnel("same"));
  EXPECT_EQ(Names(f.store.state), (std::vector<std::string>{"same(pdn)"}));
  EXPECT_TRUE(f.Calls("stop").empty());

  auto r = b->CloseTunnel("unknown");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not found");

  // The last one: deleted on the service, the empty state saved, the service stopped.
  syslogger::testing::CapturedLog log;
  f.svc->calls.clear();
  ASSERT_TRUE(b->CloseTunnel("same"));
  EXPECT_EQ(f.svc->calls, (std::vector<std::string>{"start", "DeleteLink BRIDGE same", "Flush", "stop"}));
  EXPECT_TRUE(f.store.state.CascadeConnections.empty());
  EXPECT_NE(log.Text().find("Last active connection was deleted. Stopping VPNbridge..."), std::string::npos);

  // Unknown with nothing open also stops the service.
  f.svc->calls.clear();
  EXPECT_FALSE(b->CloseTunnel("unknown"));
  EXPECT_EQ(f.Calls("stop").size(), 1u);
}

// The manager's script sets the cascade connection's password: the tool
// gets it whole, the log never.
TEST(Bridge, ScriptPasswordsNeverReachTheLog) {
  Fixture f;
  auto b = f.Make();
  ASSERT_TRUE(b);
  syslogger::testing::CapturedLog log;
  const std::vector<std::string> script = {"CascadeCreate t1 /SERVER:h:443 /HUB:VPN /USERNAME:u",
                                           "CascadePasswordSet t1 /PASSWORD:Casc4de-Secr3t /TYPE:standard"};
  ASSERT_TRUE(b->OpenTunnel("t1", false, script));
  EXPECT_EQ(f.Calls("run"), (std::vector<std::string>{"run " + script[0] + ";" + script[1] + ";"}));
  const std::string text = log.Text();
  EXPECT_EQ(text.find("Secr3t"), std::string::npos) << text;
  const std::string shown =
      "[CascadeCreate t1 /SERVER:h:443 /HUB:VPN /USERNAME:u CascadePasswordSet t1 /PASSWORD:****** /TYPE:standard]";
  EXPECT_NE(text.find("OpenTunnel calledt1false " + shown), std::string::npos) << text;
  EXPECT_NE(text.find("Running commands" + shown), std::string::npos) << text;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Whatever the wall clock does, the tunnel evicted is the one opened first;
// the wall times are what the state file keeps.  After a restart the
// tunnels of the file keep its order and are older than any opened since.
TEST(Bridge, TheOldestIsEvictedWhateverTheWallClockDoes) {
  using std::chrono::system_clock;
  Fixture f;
  const auto t0 = system_clock::time_point(std::chrono::seconds(1800000000));
  f.wall = t0;
  auto b = f.Make();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->OpenTunnel("A", false, {"A"}));
  f.wall = t0 + 1s;
  ASSERT_TRUE(b->OpenTunnel("B", false, {"B"}));
  f.wall = t0 + 2s - 24h;  // the clock goes back a day
  f.svc->calls.clear();
  ASSERT_TRUE(b->OpenTunnel("C", false, {"C"}));
  EXPECT_EQ(f.Calls("DeleteLink"), (std::vector<std::string>{"DeleteLink BRIDGE A"}));
  EXPECT_EQ(Sorted(f.svc->links), (std::vector<std::string>{"B", "C"}));
  const State afterJump{{{"C", t0 + 2s - 24h, false}, {"B", t0 + 1s, false}}};
  EXPECT_EQ(f.store.state, afterJump);

  // A restart, its clock further back still: C, B as the file has them,
  // and D, opened now, is the newest.
  b.reset();
  f.wall = t0 - 48h;
  auto again = New(f.store, f.MakeEnv());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(f.store.state, afterJump);
  f.svc->calls.clear();
  ASSERT_TRUE((*again)->OpenTunnel("D", false, {"D"}));
  EXPECT_EQ(f.Calls("DeleteLink"), (std::vector<std::string>{"DeleteLink BRIDGE B"}));
  EXPECT_EQ(Names(f.store.state), (std::vector<std::string>{"D", "C"}));
}

// An open that fails, at any step, leaves no tunnel in the lists or the
// state file, nor what its commands made on the service: the next open
// evicts the oldest live tunnel, never one for a tunnel that is not there.
TEST(Bridge, AFailedOpenLeavesNoTunnelBehind) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> fail;
    std::string error;
    std::vector<std::string> saved;  // the state file after the failure
    bool ran;                        // whether the commands ran
  } cases[] = {
      {"the commands fail after making the cascade connection",
       [](Fixture& f) { f.runFailure = "vpncmd error 29", f.runFailsLate = true; },
       "vpncmd error 29",
       {"B"},
       true},
      {"the commands fail", [](Fixture& f) { f.runFailure = "vpncmd error 8"; }, "vpncmd error 8", {"B"}, true},
      {"the service refuses to delete the oldest",
       [](Fixture& f) { f.svc->failing = {"DeleteLink A"}; },
       "cannot clean up connection A: cannot delete A",
       {"B", "A"},
       false},
      {"the service cannot save its configuration",
       [](Fixture& f) { f.svc->failing = {"Flush"}; },
       "flush error: Flush failed",
       {"B", "A"},
       false},
      {"the state file cannot be written",
       [](Fixture& f) { f.store.failure = "unable to encode state: write orvo-tunnel.json~: no space left on device"; },
       "unable to encode state: write orvo-tunnel.json~: no space left on device",
       {"B", "A"},
       false},
      {"no login", [](Fixture& f) { f.loginFails = true; }, "timeout initiating connection", {"B", "A"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto b = f.Make();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->OpenTunnel("A", false, {"A"}));
    ASSERT_TRUE(b->OpenTunnel("B", false, {"B"}));
    c.fail(f);
    f.svc->calls.clear();
    auto r = b->OpenTunnel("C", false, {"C"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(f.Calls("run").size(), c.ran ? 1u : 0u);
    EXPECT_EQ(Names(f.store.state), c.saved);
    EXPECT_EQ(std::count(f.svc->links.begin(), f.svc->links.end(), "C"), 0);

    f.runFailure.clear();
    f.svc->failing.clear();
    f.store.failure.clear();
    f.loginFails = false;
    f.svc->calls.clear();
    ASSERT_TRUE(b->OpenTunnel("D", false, {"D"}));
    EXPECT_EQ(Names(f.store.state), (std::vector<std::string>{"D", "B"}));
    EXPECT_EQ(Sorted(f.svc->links), (std::vector<std::string>{"B", "D"}));
    EXPECT_EQ(f.svc->opened, f.svc->closed);
  }
}

// A failed open that reused the name of a listed tunnel leaves that
// tunnel's cascade connection alone.
TEST(Bridge, AFailedOpenOfAListedNameKeepsItsNamesake) {
  Fixture f;
  auto b = f.Make();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->OpenTunnel("A", false, {"A"}));
  f.runFailure = "vpncmd error 59";  // "already exists"
  f.svc->calls.clear();
  ASSERT_FALSE(b->OpenTunnel("A", false, {"A"}));
  EXPECT_TRUE(f.Calls("DeleteLink").empty());
  EXPECT_EQ(Names(f.store.state), (std::vector<std::string>{"A"}));
  EXPECT_EQ(f.svc->links, (std::vector<std::string>{"A"}));
}

TEST(Bridge, NewReconcilesTheStateWithTheService) {
  Fixture f;
  const auto t = std::chrono::system_clock::now();
  f.svc->links = {"kept1", "kept2", "kept3", "unknown"};
  f.store.state.CascadeConnections = {
      {"kept1", t, false}, {"gone", t, false}, {"kept2", t, false}, {"kept3", t - 1h, false}};
  setDone();
  auto b = New(f.store, f.MakeEnv());
  ASSERT_TRUE(b) << b.error().message;
  // Same times keep their order; the third sra is the oldest and goes too.
  EXPECT_EQ(Names(f.store.state), (std::vector<std::string>{"kept1", "kept2"}));
  EXPECT_EQ(f.svc->links, (std::vector<std::string>{"kept1", "kept2"}));
  EXPECT_TRUE(f.Calls("stop").empty());

  // An empty state: every cascade connection goes, and the service is stopped.
  Fixture empty;
  empty.svc->links = {"x", "y"};
  auto b2 = New(empty.store, empty.MakeEnv());
  ASSERT_TRUE(b2);
  EXPECT_TRUE(empty.svc->links.empty());
  EXPECT_EQ(empty.svc->calls.back(), "stop");
}

TEST(Bridge, NewBeforeASuccessfulSetUpStartsNothing) {
  resetForTest();
  Fixture f;
  auto b = New(f.store, f.MakeEnv());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "Tunnel bridge is not ready");
  EXPECT_TRUE(f.svc->calls.empty());
  EXPECT_EQ(f.svc->opened, 0);
}

TEST(SetUpBridge, ListenersLocalBridgeAndTheFlag) {
  resetForTest();
  Fixture f;
  f.svc->listeners = {{443, false}, {992, true}};
  ASSERT_TRUE(SetUpBridge("tun0", f.MakeEnv()));
  EXPECT_EQ(f.svc->calls,
            (std::vector<std::string>{"start", "ConfigureListeners", "EnumListener", "EnableListener 443 true",
                                      "DeleteListener 992", "AddLocalBridge BRIDGE tun0 false", "EnumLocalBridge",
                                      "stop"}));
  EXPECT_TRUE(isDone());

  // A local bridge that never comes up: three checks, then the failure.
  resetForTest();
  Fixture down;
  down.svc->failing = {"ConfigureListeners"};  // only a warning
  down.svc->bridgeComesUp = false;
  auto env = down.MakeEnv();
  auto r = SetUpBridge("tun0", env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Bridge is not up.");
  EXPECT_EQ(down.Calls("EnumLocalBridge").size(), 3u);
  EXPECT_FALSE(isDone());
}

TEST(Output, Checks) {
  struct Case {
    std::string output;
    verifyCase c;
    bool ok;
  } cases[] = {
      {"The SoftEther VPN Bridge service has been started.\n", verifyCase::vpnBridgeStart, true},
      {"Stopping the SoftEther VPN Bridge service ...\nSoftEther VPN Bridge service has been stopped.\n",
       verifyCase::vpnBridgeStop, true},
      {"STOPPING THE SOFTETHER VPN BRIDGE SERVICE ...\nSOFTETHER VPN BRIDGE SERVICE HAS BEEN STOPPED.",
       verifyCase::vpnBridgeStop, true},
      {"Stopping the SoftEther VPN Bridge service ...\nSoftEther VPN Bridge service has stopped.",
       verifyCase::vpnBridgeStop, false},
      {"SoftEther VPN Bridge service has been already started.\nRun the \"vpnbridge stop\" command to stop this "
       "service.\n",
       verifyCase::bridgeAlreadyStarted, true},
      {"SoftEther VPN Bridge service has been already started.\n", verifyCase::vpnBridgeStart, false},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyCommand(c.output, c.c).has_value(), c.ok) << c.output;
  EXPECT_EQ(verifyCommand("", verifyCase::vpnBridgeStop).error().message, "Failed to stop VPN Bridge");
}

// The command tool through the device path: commands on its input, one per
// line; a non-zero exit is "vpncmd error N".
TEST(RunCommands, FeedsTheToolAndReportsItsExitStatus) {
  char dir[] = "/tmp/tunnel-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string root = dir;
  std::filesystem::create_directories(root + "/sbin");
  {
    std::ofstream(root + "/sbin/vpncmd") << "#!/bin/sh\necho \"$@\" > " << root << "/args\ncat > " << root
                                         << "/input\nexit ${VPNCMD_EXIT:-0}\n";
  }
  ::chmod((root + "/sbin/vpncmd").c_str(), 0755);
  ::setenv("DEVICE_ROOT", root.c_str(), 1);
  auto r = runCommands({"Hub BRIDGE", " CascadeCreate x", ""});
  EXPECT_TRUE(r) << r.error().message;
  auto read = [&](const char* f) {
    std::ifstream in(root + f);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read("/args"), "127.0.0.1:443 /SERVER\n");
  EXPECT_EQ(read("/input"), "Hub BRIDGE\n CascadeCreate x\n\n");
  ::setenv("VPNCMD_EXIT", "1", 1);
  r = runCommands({"x"});
  ::unsetenv("VPNCMD_EXIT");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "vpncmd error 1");
  ::unsetenv("DEVICE_ROOT");
  std::filesystem::remove_all(root);
}

TEST(ProcessLookup, FindsThisProcessByName) {
  std::string self;
  std::getline(std::ifstream("/proc/self/comm"), self);
  EXPECT_TRUE(isProcessRunning(self));
  EXPECT_FALSE(isProcessRunning("no-such-process-name"));
}

// The state letter of a process ("R", "S", "Z", ...), empty once it is gone.
std::string ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("State:")) return line.substr(line.find_first_not_of(" \t", 6), 1);
  return "";
}

// Whether a process of the group runs (zombies, which wait for whoever
// reaps them, do not count).
bool LiveInGroup(pid_t group) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") return true;
  }
  return false;
}

// A child of this test named `name`: ended and left unreaped (a zombie), or
// waiting until it is killed.  Returns once it is in that state.
pid_t Child(const char* name, bool zombie) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, name);
    if (zombie) ::_exit(0);
    while (true) ::pause();
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto ready = [&] {
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    return comm == name && (ProcessState(pid) == "Z") == zombie;
  };
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ready()) << name;
  return pid;
}

// Right after "vpnbridge stop" the service is a zombie until its parent
// reaps it: the lookup must not call it running, or the next start is
// skipped and every tunnel request waits for a port that never opens.
TEST(ProcessLookup, AZombieIsNotRunning) {
  struct Case {
    const char* name;
    bool zombie, live, running;
  } cases[] = {
      {"tl-zombie", true, false, false},
      {"tl-live", false, true, true},
      {"tl-both", true, true, true},  // a zombie does not hide a live process of the name
  };
  for (const auto& c : cases) {
    std::vector<pid_t> kids;
    if (c.zombie) kids.push_back(Child(c.name, true));
    if (c.live) kids.push_back(Child(c.name, false));
    EXPECT_EQ(isProcessRunning(c.name), c.running) << c.name;
    for (pid_t k : kids) {
      ::kill(k, SIGKILL);
      ::waitpid(k, nullptr, 0);
    }
  }
}

// The service's control program and its command tool, hung: each step ends
// at its limit with a failure, and takes what the program started with it.
TEST(OutsideSteps, AHungProgramFailsItsStepAtItsLimit) {
  char dir[] = "/tmp/tunnel-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string root = dir;
  std::filesystem::create_directories(root + "/sbin");
  for (const char* tool : {"vpnbridge", "vpncmd"}) {
    // The sleep, a child of the script, holds the output open.
    std::ofstream(root + "/sbin/" + tool) << "#!/bin/sh\necho $$ > " << root << "/" << tool << ".pid\nsleep 600\n";
    ::chmod((root + "/sbin/" + tool).c_str(), 0755);
  }
  ::setenv("DEVICE_ROOT", root.c_str(), 1);
  struct Case {
    const char* tool;
    std::function<utils::Status()> step;
    std::string error;
  } cases[] = {
      {"vpnbridge", [] { return stopVPNbridge(300ms); }, "no end within 300 ms"},
      {"vpncmd",
       [] {
         auto r = runCommands({"Hub BRIDGE", std::string(200000, 'x')}, 300ms);  // more than a pipe holds
         return r ? utils::Status() : utils::Status(std::unexpected(r.error()));
       },
       "vpncmd: no end within 300 ms"},
  };
  for (const auto& c : cases) {
    utils::Status r;
    utils::testing::Task step([&] { r = c.step(); });
    ASSERT_TRUE(step.DoneWithin()) << c.tool << " holds the step up";
    ASSERT_FALSE(r) << c.tool;
    EXPECT_EQ(r.error().message, c.error) << c.tool;
    // The script's process group is gone, sleep included.
    std::string pid;
    std::getline(std::ifstream(root + "/" + c.tool + ".pid"), pid);
    ASSERT_FALSE(pid.empty()) << c.tool;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (LiveInGroup(std::stoi(pid)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(LiveInGroup(std::stoi(pid))) << c.tool << ": the program outlived its step";
  }
  ::unsetenv("DEVICE_ROOT");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tunnel
