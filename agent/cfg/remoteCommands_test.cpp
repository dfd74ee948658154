/*
 * Tests remote commands and packet captures in two groups. The first calls the checking functions
 * directly with tables of inputs. The second uses a fixture that puts scripts named ping, tcpdump
 * and pkill first on the PATH, sends requests to the handlers and reads the answers from the send
 * channel. Calls that block until a command or capture ends run in a separate task, so the test
 * can follow their messages and notice one that never finishes.
 */
#include "cfg/remoteCommands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "api/agentInfo.h"
#include "cfg/configHandlers.h"
#include "cfg/packetCaptureHandlers.h"
#include "sys/system.h"
#include "syslogger/testing.h"
#include "utils/process.h"
#include "utils/testing_task.h"

namespace cfg {
namespace {

namespace fs = std::filesystem;
using msg::MessageState;
using msg::MessageType;
using utils::testing::kLong;

// ------------------------------------------------------------ pure parts

TEST(RemoteCommand, ParseCommandString) {
  // Words with a NUL are built with an explicit length, because a string made from the bare
  // literal would end at the NUL and hide what is being tested.
  const std::vector<std::pair<nlohmann::json, bool>> cases = {
      {{{"cmd", {"ping", "-c", "1", "host"}}}, true},
      {{{"cmd", {"ls"}}, {"seqId", 4}}, true},
      {{{"cmd", "ping -c 1 host"}}, false},  // not a list
      {{{"cmd", {"ping", 1}}}, false},       // a number in it
      {{{"cmd", nlohmann::json::array()}}, false},
      {{{"cmd", nullptr}}, false},
      {{{"other", {"ping"}}}, false},
      {nullptr, false},
      {nlohmann::json::array({"ping"}), false},
      // A word with a NUL would run as far as the NUL only.
      {{{"cmd", {std::string("ping\0", 5), "host"}}}, false},
      {{{"cmd", {std::string("\0ping", 5), "host"}}}, false},
      {{{"cmd", {"ping", std::string("-c\0", 3), "1", "host"}}}, false},
      {{{"cmd", {"tcpdump", "lo", "1", std::string("-n\0c", 4), "-w", "/etc/shadow"}}}, false},
  };
  for (const auto& [data, ok] : cases) {
    auto cmd = parseCommandString(data);
    EXPECT_EQ(bool(cmd), ok) << data;
    if (!cmd) {
      EXPECT_EQ(cmd.error().message, "failed to parse remote command");
    }
  }
  EXPECT_EQ(*parseCommandString({{"cmd", {"ping", "-c", "1"}}}), (std::vector<std::string>{"ping", "-c", "1"}));
}

TEST(RemoteCommand, Classification) {
  EXPECT_EQ(commandType("ping"), CommandType::PermanentCommand);
  EXPECT_EQ(commandType("tcpdump"), CommandType::PermanentCommand);
  // The name must match exactly: another case, a path, a trailing blank or an empty name is not
  // classified as ping.
  for (const char* other : {"ls", "Ping", "/bin/ping", "ping ", ""}) EXPECT_EQ(commandType(other), CommandType::NoCommand);
}

TEST(RemoteCommand, PingBoundsItself) {
  // Covers the ways a value reaches its option: attached as in "-c1", as the next word, and after
  // grouped letters as in "-nc 3". A count holds even beside a zero deadline, because either one
  // being non-zero is enough.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"ping", "-c", "1", "host"}, true},
      {{"ping", "-c1", "host"}, true},
      {{"ping", "-nc", "3", "host"}, true},
      {{"ping", "-w", "5", "host"}, true},   // a deadline
      {{"ping", "-w", "0", "host"}, false},  // no deadline
      {{"ping", "-w0", "host"}, false},
      {{"ping", "-c", "2", "-w", "0", "host"}, true},
      {{"ping", "-w", "5", "-w", "0", "host"}, false},  // the last one counts
      {{"ping", "host", "-c"}, false},
      {{"ping", "host"}, false},
      {{"ping", "-n", "host"}, false},
      {{"ping", "-I", "-c", "host"}, false},  // -c is the interface's name
      {{"ping", "-Ic", "host"}, false},
      {{"ping", "--count", "1", "host"}, false},
      {{"tcpdump", "-c", "1"}, false},
  };
  for (const auto& [cmd, own] : cases) EXPECT_EQ(hasOwnLimit(cmd), own) << ::testing::PrintToString(cmd);
}

TEST(RemoteCommand, EveryCommandHasATimeLimit) {
  using std::chrono::milliseconds;
  using Cmd = std::vector<std::string>;
  struct Case {
    Cmd cmd;
    const char* setting;
    milliseconds limit;
  };
  // The count makes this a ping with a limit of its own, yet a day between two packets would keep
  // it running far beyond 300 s, so the overall maximum still has to apply.
  const Cmd bounded = {"ping", "-c", "2", "-i", "86400", "host"};
  // A deadline of 0 means none, so this one falls under the shorter limit of 60 s.
  const Cmd unbounded = {"ping", "-w", "0", "host"};
  // A null setting stands for an unset variable. "3000" lowers both limits to 3 s; "600000" is
  // above the maximum and changes nothing, and empty, negative or partly numeric text is ignored.
  const std::vector<Case> cases = {
      {bounded, nullptr, milliseconds(300000)},  {{"ping", "-c", "2147483647", "host"}, nullptr, milliseconds(300000)},
      {unbounded, nullptr, milliseconds(60000)}, {bounded, "3000", milliseconds(3000)},
      {unbounded, "3000", milliseconds(3000)},   {unbounded, "600000", milliseconds(60000)},  // the setting only lowers
      {bounded, "600000", milliseconds(300000)}, {bounded, "", milliseconds(300000)},
      {bounded, "-5", milliseconds(300000)},     {bounded, "3s", milliseconds(300000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandTimeLimit(c.cmd, c.setting), c.limit)
        << ::testing::PrintToString(c.cmd) << " " << (c.setting ? c.setting : "(unset)");
  }
}

TEST(PacketCapture, SizeLimitFollowsFreeSpace) {
  // Five per cent is rounded down: 1048576 bytes free give 52428. At 1048576000 free the result is
  // exactly the 50 MiB maximum, and one byte less gives 52428799. The largest 64-bit value has to
  // end at the maximum too.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {10'000'000'000ULL, 52428800},  // 5 per cent would be more than 50 MiB
      {20971520, 1048576},            // 5 per cent
      {1048576, 52428},
      {1048576000, 52428800},
      {1048575999, 52428799},
      {std::numeric_limits<std::uint64_t>::max(), 52428800},
  };
  for (const auto& [free, limit] : cases) {
    auto got = pcFilesize(free);
    ASSERT_TRUE(got) << free;
    EXPECT_EQ(*got, limit) << free;
  }
  // The 1 MiB minimum applies to the free space, not to the resulting limit: 1048575 free is
  // refused, while 1048576 is accepted although its limit is far below 1 MiB.
  for (std::uint64_t tooLittle : {0ULL, 900000ULL, 1048575ULL}) {
    auto got = pcFilesize(tooLittle);
    ASSERT_FALSE(got) << tooLittle;
    EXPECT_EQ(got.error().message, "not enough memory");
  }
}

TEST(PacketCapture, ExtraArgumentsThatReachOtherFilesAreRefused) {
  using Args = std::vector<std::string>;
  // Filter words and harmless options pass, including a value attached to its option as in "-s0"
  // and a lone "-".
  const std::vector<Args> accepted = {
      {}, {"-n"}, {"-nn", "-vv", "port", "80"}, {"-s0"}, {"-s", "0"}, {"-c", "10"}, {"-iwlan0"},
      {"host", "10.0.0.1", "and", "not", "port", "22"}, {"-"}, {"-s", "-w"},  // -w is the value of -s
  };
  // An option is found wherever it stands: attached to its value ("-wx"), behind other letters
  // ("-nw", "-vvz") or after filter words. The long options listed are refused, and so is a bare
  // "--".
  const std::vector<Args> refused = {
      {"-w", "/etc/passwd"},
      {"-nw", "x"},
      {"-n", "-wx"},
      {"-z", "/bin/sh"},
      {"-Z", "root"},
      {"-r", "f"},
      {"-F", "f"},
      {"-V", "f"},
      {"-C", "1"},
      {"-G", "1"},
      {"-W", "2"},
      {"-E", "file:/etc/x"},
      {"-m", "mib"},
      {"--help"},
      {"--relinquish-privileges=root"},
      {"--"},
      {"port", "80", "-w", "x"},
      {"-vvz", "x"},
      // tcpdump reads "-n\0c" as "-n": "-w" is then an option, not -c's value.
      {std::string("-n\0c", 4), "-w", "/etc/shadow", std::string("-n\0c", 4), "-z", "/bin/sh"},
      {std::string("\0", 1)},
      {"port", std::string("80\0", 3)},
      {std::string("-s\0", 3), "-w"},
  };
  for (const auto& a : accepted) EXPECT_TRUE(checkCaptureArgs(a)) << ::testing::PrintToString(a);
  for (const auto& a : refused) {
    auto r = checkCaptureArgs(a);
    ASSERT_FALSE(r) << ::testing::PrintToString(a);
    // Each refusal carries the same text as a request that cannot be parsed.
    EXPECT_EQ(r.error().message, "failed to parse remote command");
  }
}

TEST(PacketCapture, ProcessCheckSeesRunningPrograms) {
  // A copy of sleep under a name of its own, so no other process matches.
  const fs::path dir = fs::temp_directory_path() / ("pcproc." + std::to_string(::getpid()));
  fs::create_directories(dir);
  // At most ten characters, which fits the 15 that Linux keeps of a process name; a longer name
  // would be cut there.
  const std::string name = "pcchk" + std::to_string(::getpid() % 100000);
  fs::copy_file("/bin/sleep", dir / name, fs::copy_options::overwrite_existing);
  // Checked before the start, so that finding the name later can only come from the process
  // started here.
  EXPECT_FALSE(processRunning(name));
  auto p = utils::Process::Start({(dir / name).string(), "30"}, {});
  ASSERT_TRUE(p);
  // Started by a spawn that forks (as under a user-mode emulator), the child
  // takes the program's name only once it has exec'd, after Start returned.
  const auto end = std::chrono::steady_clock::now() + kLong;
  // The wait has a deadline, so a program that never shows up fails the check after the loop
  // instead of hanging the test.
  while (!processRunning(name) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(processRunning(name));
  ::kill(p->Pid(), SIGKILL);
  // Ended, not yet reaped: a zombie, as a killed capture is until init
  // reaps it, runs no more.
  siginfo_t info{};
  // WNOWAIT waits for the child to end but leaves it unreaped. It therefore stays a zombie for the
  // next check, and the later Wait can still collect it.
  ASSERT_EQ(::waitid(P_PID, p->Pid(), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(processRunning(name));
  (void)p->Wait();
  // Once reaped, the process has no entry left, and the answer must stay the same.
  EXPECT_FALSE(processRunning(name));
  fs::remove_all(dir);
}

// Only a tcpdump writing a capture file of this device's logs directory is
// an earlier agent's capture; nothing else is ever ended for one.
TEST(PacketCapture, LeftOverCapturesAreKnownByTheirFile) {
  // The directory is passed with its closing slash, as isLeftOverCapture requires.
  const std::string logs = "/root/dev/vlmr/logs/";
  const std::string file = logs + "capture_log_2027-01-03_10-00-00.pcap";
  // Each refused case breaks one condition: another device's directory, a subdirectory, a file
  // that is not a capture, a wrong ending, no -w or nothing after it, or another program. After
  // the interpreter's "-c", the word tcpdump is not the script being run, so that case is refused
  // as well.
  struct Case {
    std::vector<std::string> cmdline;
    bool capture;
  } cases[] = {
      {{"tcpdump", "-i", "eth0", "-w", file}, true},
      {{"/usr/sbin/tcpdump", "-i", "eth0", "-w", file, "-n", "port", "80"}, true},
      {{"/usr/bin/python3", "/root/dev/.sim/bin/tcpdump", "-i", "lo", "-w", file}, true},  // a script
      {{"tcpdump", "-i", "eth0", "-w", "/other/vlmr/logs/capture_log_2027-01-03_10-00-00.pcap"}, false},
      {{"tcpdump", "-i", "eth0", "-w", logs + "sub/capture_log_2027-01-03_10-00-00.pcap"}, false},
      {{"tcpdump", "-i", "eth0", "-w", logs + "messages"}, false},
      {{"tcpdump", "-i", "eth0", "-w", logs + "capture_log_x.pcap.gz"}, false},
      {{"tcpdump", "-i", "eth0", file}, false},  // not written to
      {{"tcpdump", "-i", "eth0", "-w"}, false},
      {{"sleep", "-w", file}, false},
      {{"/usr/bin/python3", "-c", "tcpdump", "-w", file}, false},
      {{"tcpdumpx", "-w", file}, false},
      {{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isLeftOverCapture(c.cmdline, logs), c.capture) << ::testing::PrintToString(c.cmdline);
}

// ------------------------------------------------------------ handlers

class NullStore : public ConfigFile {
 public:
  void AddEventHandler(FileEventCallback) override {}
  bool IsCloudConnectEnabled() const override { return true; }
  utils::Expected<ConfigMap> Read() override { return ConfigMap{}; }
  void SetCloudConnectStatus(bool) override {}
  void StartWatch() override {}
  void StopWatch() override {}
  utils::Status Write(const ConfigMap&) override { return {}; }
};

// Its serial number is the same as the device id that Request puts into each message.
class NullSystem : public sys::System {
 public:
  std::string GetSerialNumber() const override { return "RL5021340012"; }
  sys::SystemInfo GetSystemInfo() const override { return {}; }
  nlohmann::json GetSystemInfoAsMap() const override { return nlohmann::json::object(); }
  utils::ChanPtr<bool> InterfaceState() override { return utils::MakeChan<bool>(); }
  utils::Status Reboot() override { return {}; }
  utils::Status ResetCellStats() override { return {}; }
};

// A stand-in tcpdump: records its arguments, writes SIZE bytes (from
// $DEVICE_ROOT/size, default 24) to its -w file and waits to be ended.  It
// runs under a process name of its own, so captures elsewhere on this
// machine never see it as a running tcpdump.
constexpr const char* kTcpdump = R"PY(#!/usr/bin/python3
import ctypes, os, signal, sys
ctypes.CDLL(None).prctl(15, b"fake-capture", 0, 0, 0)
root = os.environ["DEVICE_ROOT"]
args = sys.argv[1:]
with open(root + "/tcpdump.args", "a") as f:
    f.write(" ".join(args) + "\n")
try:
    size = int(open(root + "/size").read())
except OSError:
    size = 24
with open(args[args.index("-w") + 1], "wb") as f:
    f.write(b"\xa1" * size)
with open(root + "/tcpdump.pid", "w") as f:
    f.write(str(os.getpid()))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    signal.pause()
)PY";

// A stand-in pkill that ends the stand-in tcpdump only.
constexpr const char* kPkill = R"SH(#!/bin/sh
echo "pkill $*" >> "$DEVICE_ROOT/calls"
kill "$(cat "$DEVICE_ROOT/tcpdump.pid")"
)SH";

// A stand-in ping printing its arguments, or (with "forever") a line, or
// (with "flood") lines without end, and its summary when interrupted.
constexpr const char* kPing = R"SH(#!/bin/sh
if [ "$1" = flood ]; then
  trap 'echo "2000 packets transmitted"; exit 0' INT
  while :; do echo "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64"; done
fi
if [ "$1" = forever ]; then
  trap 'echo summary; exit 1' INT
  echo started
  while :; do sleep 0.05; done
fi
echo "PING $*"
echo "oops" >&2
[ "$1" = unreachable ] && exit 1
exit 0
)SH";

class RemoteCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/rcmd.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("DEVICE_ROOT", root_.c_str(), 1);
    // Kept for TearDown. Some tests replace PATH altogether, and without putting it back later
    // tests would not find the system's programs.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    for (auto d : {"bin", "vlmr/bin", "vlmr/logs"}) fs::create_directories(root_ / d);
    Install("tcpdump", kTcpdump);
    Install("pkill", kPkill);
    Install("ping", kPing);
    api::ApiInit();
    svc_ = NewConfig(std::make_shared<NullStore>(), system_, send_);
  }
  void TearDown() override {
    // The service goes first, while the directory and the environment it was created under still
    // exist.
    svc_.reset();
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("DEVICE_ROOT");
    fs::remove_all(root_);
  }
  void Install(const std::string& name, const std::string& script) {
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is made executable and run.
    std::ofstream(root_ / "bin" / name) << script;
    fs::permissions(root_ / "bin" / name, fs::perms::owner_all);
  }
  // A capture on lo into the logs directory, run by the program `bin`.
  PCCfg Capture(std::int64_t duration, std::uint64_t filesize, const std::string& bin = "tcpdump") {
    // Fills the settings directly, without NewPCConfig. Start can then be tested with a chosen
    // program and limits, without the request checks or a generated file name.
    PCCfg c;
    c.Bin = bin;
    c.Interface = "lo";
    c.Duration = duration;
    c.Filesize = filesize;
    c.FilePath = (root_ / "vlmr/logs/capture_log_t.pcap").string();
    return c;
  }
  std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static msg::DeviceMessage Request(nlohmann::json data) {
    msg::DeviceMessage m;
    m.RequestId = "req-1";
    m.DeviceId = "RL5021340012";
    m.Type = MessageType::ExecuteRemoteCommand;
    m.Data = std::move(data);
    return m;
  }
  // Takes the next message the service sent. When none comes in time it records a failure and
  // returns an empty message, so the caller's further checks fail without a crash.
  msg::DeviceMessage Next() {
    auto v = send_->RecvFor(kLong);
    if (!v) {
      ADD_FAILURE() << "no message sent";
      return {};
    }
    return std::get<msg::DeviceMessage>(*v);
  }

  fs::path root_;
  std::string oldPath_;
  syslogger::testing::CapturedLog log_;
  NullSystem system_;
  // The room for 16 messages lets a test call a handler on its own task and read the answer only
  // after the handler has returned.
  utils::ChanPtr<conn::Outgoing> send_ = utils::MakeChan<conn::Outgoing>(16);
  std::unique_ptr<Config> svc_;
};

TEST_F(RemoteCommandTest, AnswersAndRefusals) {
  struct Case {
    nlohmann::json data;
    MessageState state;
    nlohmann::json answer;
  };
  // "ping unreachable" shows that a program which ran and failed still gives a Completed answer,
  // with its exit status under stderr. The "oops" the script writes to standard error appears
  // nowhere, because that stream is dropped.
  const std::vector<Case> cases = {
      {{{"cmd", {"ping", "-c", "1", "127.0.0.1"}}},
       MessageState::Completed,
       {{"stdout", "PING -c 1 127.0.0.1\n"}, {"stderr", ""}}},
      {{{"cmd", {"ping", "unreachable"}}},
       MessageState::Completed,
       {{"stdout", "PING unreachable\n"}, {"stderr", "exit status 1"}}},
      {{{"cmd", {"ls"}}},
       MessageState::Failed,
       {{"stdout", ""}, {"stderr", "Remote command execution is not allowed: [ls]"}}},
      {{{"cmd", {"rm", "-rf", "/"}}},
       MessageState::Failed,
       {{"stdout", ""}, {"stderr", "Remote command execution is not allowed: [rm -rf /]"}}},
      {{{"cmd", "ping"}}, MessageState::Failed, {{"stdout", ""}, {"stderr", "Failed to parse remote command"}}},
      {nullptr, MessageState::Failed, {{"stdout", ""}, {"stderr", "Failed to parse remote command"}}},
      // tcpdump would read "-n\0c" as "-n", and "-w" and "-z" as options.
      {{{"cmd",
         {"tcpdump", "lo", "1", std::string("-n\0c", 4), "-w", "/etc/shadow", std::string("-n\0c", 4), "-z",
          "/bin/sh"}}},
       MessageState::Failed,
       {{"stdout", ""}, {"stderr", "Failed to parse remote command"}}},
      {{{"cmd", {"tcpdump", std::string("lo\0", 3), "1"}}},
       MessageState::Failed,
       {{"stdout", ""}, {"stderr", "Failed to parse remote command"}}},
      {{{"cmd", {"ping", std::string("-c\0", 3), "1", "127.0.0.1"}}},
       MessageState::Failed,
       {{"stdout", ""}, {"stderr", "Failed to parse remote command"}}},
  };
  // Rights granted in the agent info file change nothing for unlisted programs.
  api::AgentFileInfo info = api::ReadAgentInfo();
  // Both rights are granted, so the refusals of ls and rm below come from the classification and
  // not from missing rights.
  info.RemoteCommands = api::Entries{{"roCommandsEnabled", "true"}, {"rwCommandsEnabled", "true"}};
  ASSERT_TRUE(info.storeOnDevice());
  for (const auto& c : cases) {
    svc_->HandleExecuteCommand(Request(c.data));
    auto m = Next();
    EXPECT_EQ(m.Type, MessageType::ExecuteRemoteCommandResponse) << c.data;
    EXPECT_EQ(m.RequestId, "req-1");
    EXPECT_EQ(m.State, c.state) << c.data;
    EXPECT_EQ(m.Data, c.answer) << c.data;
  }
  EXPECT_NE(log_.Text().find("Remote command execution is not allowed: [ls]"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "tcpdump.args")) << "a refused command ran";
}

// The answer carries the command as sent; the log shows its passwords masked.
TEST_F(RemoteCommandTest, LogShowsNoPasswordOfARequest) {
  // The argument and the token end in the same text, so the single search below covers both. The
  // program is not a listed one, so the refusal logs the command a second time, and that line has
  // to be masked too.
  const nlohmann::json data = {{"cmd", {"vpncmd", "localhost", "/SERVER", "/PASSWORD:adm1n-Secr3t", "/CMD", "About"}},
                               {"token", "t0ken-Secr3t"}};
  svc_->HandleExecuteCommand(Request(data));
  auto m = Next();
  EXPECT_EQ(m.Data["stderr"],
            "Remote command execution is not allowed: [vpncmd localhost /SERVER /PASSWORD:adm1n-Secr3t /CMD About]");
  const std::string text = log_.Text();
  EXPECT_EQ(text.find("Secr3t"), std::string::npos) << text;
  EXPECT_NE(
      text.find("Handle remote command map[cmd:[vpncmd localhost /SERVER /PASSWORD:****** /CMD About] token:******]"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find("Remote command execution is not allowed: [vpncmd localhost /SERVER /PASSWORD:****** /CMD About]"),
      std::string::npos)
      << text;
}

TEST_F(RemoteCommandTest, CommandIsEndedAtItsTimeLimitWithItsOutputSoFar) {
  // Run as a task, so a command that is never ended shows up as a failed DoneWithin and not as a
  // test that hangs.
  utils::testing::Task run([] {
    auto r = runRemoteCommand({"ping", "forever"}, std::chrono::milliseconds(300));
    // The script prints "started", and "summary" when interrupted at 300 ms. Seeing both shows
    // that output before and after the signal is kept, with the note placed last.
    EXPECT_EQ(r.Stdout, "started\nsummary\n[ended after the time limit of 300 ms]\n");
    EXPECT_EQ(r.Error, "exit status 1");
  });
  EXPECT_TRUE(run.DoneWithin());
  // Only the start of the text is compared, as rfind from position 0 returns 0 just for a prefix;
  // the system's own error text after it is left open.
  EXPECT_EQ(runRemoteCommand({"no-such-program-here"}, kLong).Error.rfind("fork/exec no-such-program-here: ", 0), 0u);
}

TEST_F(RemoteCommandTest, OutputPastTheCapIsCutAndTheCommandEnded) {
  CommandResult r;
  // The time limit is far off: only the cap can end the flood in time.
  utils::testing::Task run([&] { r = runRemoteCommand({"ping", "flood"}, std::chrono::minutes(10), 1000); });
  // Must hold before r is read, because the task writes it; an assertion ends the test here if the
  // task is still running.
  ASSERT_TRUE(run.DoneWithin());
  // The line is 43 bytes long, so 23 of them, 989 bytes, fit into the cap of 1000. The remaining
  // 11 bytes belong to a line that was cut and must not appear.
  const std::string line = "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64\n";
  std::string head;
  while (head.size() + line.size() <= 1000) head += line;
  ASSERT_TRUE(r.Stdout.starts_with(head + "[output cut after 1000 bytes]\n")) << r.Stdout.substr(0, 1200);
  // Whole lines only, the summary last.
  EXPECT_TRUE(r.Stdout.ends_with("\n2000 packets transmitted\n")) << r.Stdout;
  // Goes through what follows the head: the note, whole ping lines from the tail and the summary.
  // A fragment of a line would match none of the three.
  std::istringstream lines(r.Stdout.substr(head.size()));
  for (std::string l; std::getline(lines, l);) {
    EXPECT_TRUE(l + "\n" == line || l == "[output cut after 1000 bytes]" || l == "2000 packets transmitted") << l;
  }
  // The head is at most 1000 bytes and the tail at most 1024; the last 64 leave room for the note.
  EXPECT_LE(r.Stdout.size(), 1000u + 1024u + 64u);
  // The script exits with 0 when interrupted, so cutting the output does not by itself count as an
  // error.
  EXPECT_EQ(r.Error, "");

  // Within the cap nothing is cut: the output stays as it came.
  r = runRemoteCommand({"ping", "-c", "1", "host"}, kLong, 15);
  // This output is exactly 15 bytes, equal to the cap, which checks that reaching the cap is not
  // yet passing it.
  EXPECT_EQ(r.Stdout, "PING -c 1 host\n");
}

TEST_F(RemoteCommandTest, CommandWhoseTimeLimitCannotStartIsEndedAndReported) {
  CommandResult r;
  {
    // No task can be started while this object lives, so the process starts but its limiter does
    // not. The block ends before the checks, and starting tasks works again from there.
    utils::testing::NoTaskStarts none;
    ASSERT_TRUE(none.Active());
    r = runRemoteCommand({"ping", "forever"}, std::chrono::milliseconds(300));
  }
  // Getting here at all shows that the endless script was killed, since runRemoteCommand waits for
  // the process before it returns this error.
  EXPECT_EQ(r.Error.rfind("cannot start task rcmd-limit: ", 0), 0u) << r.Error;
  // The output is not read on this path, so even the "started" line is missing.
  EXPECT_EQ(r.Stdout, "");
}

TEST_F(RemoteCommandTest, GetLogsUnsupported) {
  auto req = Request(nullptr);
  req.Type = MessageType::GetLogs;
  svc_->HandleGetLogs(req);
  auto m = Next();
  EXPECT_EQ(m.Type, MessageType::GetLogsResponse);
  EXPECT_EQ(m.State, MessageState::Failed);
  EXPECT_EQ(m.Data, (nlohmann::json{{"err", "GetLogs operation is not supported in this version"}}));
  EXPECT_NE(log_.Text().find("Handle getLogs failed - not yet implemented"), std::string::npos);
}

TEST_F(RemoteCommandTest, CaptureRunsForItsDurationAndReports) {
  const fs::path logs = root_ / "vlmr/logs";
  // Two real captures of different age stand beside names that match only in part: a different
  // beginning, a different ending, or neither. Only the older of the two captures may go.
  for (auto n : {"capture_log_2020-01-01_00-00-00.pcap", "capture_log_2021-01-01_00-00-00.pcap", "messages",
                 "a_capture_log_1.pcap", "capture_log_x.pcap.old"})
    std::ofstream(logs / n) << "x";
  fs::create_directory(logs / "capture_log_0.pcap");  // a directory is never removed

  // Taken before the request, so the time measured until the completion cannot come out shorter
  // than the capture itself.
  const auto started = std::chrono::steady_clock::now();
  // The handler returns only when the capture has ended, so it runs beside the test, which
  // meanwhile reads the messages and sends a second request.
  utils::testing::Task handler([&] { svc_->HandleExecuteCommand(Request({{"cmd", {"tcpdump", "lo", "2", "-n"}}, {"seqId", 7}})); });
  auto first = Next();
  EXPECT_EQ(first.Type, MessageType::ExecuteRemoteCommandResponse);
  EXPECT_EQ(first.State, MessageState::Completed);
  EXPECT_EQ(first.Data, (nlohmann::json{{"status", "IN_PROGRESS"}, {"error", ""}, {"message", "Remote command is in-progress."}}));

  // The file being written is not handed out (a fetch deletes what it sent).
  auto fetch = PCFileNameToFetch();
  ASSERT_FALSE(fetch);
  EXPECT_EQ(fetch.error().message, "packet capture is still running");

  // A second capture meanwhile is refused.
  svc_->HandleExecuteCommand(Request({{"cmd", {"tcpdump", "lo", "2"}}}));
  // The refused request is answered at once on the test's own task, well before the first capture
  // completes, so this is the next message in the channel.
  auto second = Next();
  EXPECT_EQ(second.State, MessageState::Failed);
  EXPECT_EQ(second.Data["error"], "remote command is already running");
  EXPECT_EQ(second.Data["status"], "FAILED");
  EXPECT_EQ(second.Data["message"], "Remote command is failed.");

  auto done = Next();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(done.Type, MessageType::PacketCaptureNotify);
  // A completion is a notification and carries no request id; the seqId in its data is what ties
  // it to the request.
  EXPECT_EQ(done.RequestId, "");
  EXPECT_EQ(done.DeviceId, "RL5021340012");
  EXPECT_EQ(done.State, MessageState::Completed);
  EXPECT_EQ(done.Data, (nlohmann::json{{"status", "COMPLETED"}, {"error", ""},
                                       {"message", "Remote command execution is completed."}, {"seqId", 7}}));
  // Fetchable as soon as the completion is out.
  fetch = PCFileNameToFetch();
  ASSERT_TRUE(fetch) << fetch.error().message;
  EXPECT_EQ(*fetch, PCFileName());
  // Waits for the handler to finish before the directory and the recorded calls are examined.
  ASSERT_TRUE(handler.DoneWithin());

  const std::string name = PCFileName();
  EXPECT_TRUE(name.starts_with("capture_log_") && name.ends_with(".pcap")) << name;
  // Compared with a sample name: the date and time must have a fixed width, with leading zeros.
  EXPECT_EQ(name.size(), std::string("capture_log_2026-12-14_21-04-08.pcap").size());
  // The extra arguments follow the interface and the output file.
  EXPECT_EQ(Read(root_ / "tcpdump.args"), "-i lo -w " + (logs / name).string() + " -n\n");
  // A single line shows that pkill was run once for the whole capture; the refused second request
  // must not have stopped the first.
  EXPECT_EQ(Read(root_ / "calls"), "pkill tcpdump\n");
  // Only the oldest capture file went.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(logs)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"capture_log_0.pcap", "capture_log_2021-01-01_00-00-00.pcap", "messages",
                                         "a_capture_log_1.pcap", "capture_log_x.pcap.old", name}));
}

TEST_F(RemoteCommandTest, CaptureSetUpFailures) {
  // 0 and 86401 lie just outside the accepted range, and the last number is the largest 64-bit
  // value, which can be read but is out of range. "1m" is not a number at all and gets a different
  // error.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"tcpdump", "eth0"}, "failed to parse remote command"},
      {{"tcpdump", "eth0", "60", "-w", "/etc/shadow"}, "failed to parse remote command"},
      {{"tcpdump", "eth0", "1m"}, "strconv.ParseInt: parsing \"1m\": invalid syntax"},
      // A deadline past any clock's end would hold the capture slot for good.
      {{"tcpdump", "eth0", "-9223372037"},
       "invalid capture duration \"-9223372037\": not a number of seconds from 1 to 86400"},
      {{"tcpdump", "eth0", "0"}, "invalid capture duration \"0\": not a number of seconds from 1 to 86400"},
      {{"tcpdump", "eth0", "86401"}, "invalid capture duration \"86401\": not a number of seconds from 1 to 86400"},
      {{"tcpdump", "eth0", "9223372036854775807"},
       "invalid capture duration \"9223372036854775807\": not a number of seconds from 1 to 86400"},
  };
  for (const auto& [cmd, error] : cases) {
    svc_->HandleExecuteCommand(Request({{"cmd", cmd}}));
    auto m = Next();
    EXPECT_EQ(m.State, MessageState::Failed);
    // Each case must get its own error and not "already running", so a set-up that failed has not
    // kept the capture slot.
    EXPECT_EQ(m.Data, (nlohmann::json{{"status", "FAILED"}, {"error", error}, {"message", "Remote command is failed."}}));
  }
  EXPECT_FALSE(fs::exists(root_ / "tcpdump.args"));
}

TEST_F(RemoteCommandTest, CaptureEndsAtItsSizeLimit) {
  std::ofstream(root_ / "size") << 100;
  // Under a name of its own: a process named tcpdump, even for the moment
  // before the stand-in renames itself, would fail a capture test running
  // beside this one.
  Install("fake-capture", kTcpdump);
  // The script writes 100 bytes, exactly the limit, while the duration is an hour, so the size has
  // to be what ends the capture.
  PCCfg c = Capture(3600, 100, "fake-capture");
  utils::Chan<PCStatus> statuses;
  utils::StopSignal stop;
  utils::testing::Task run([&] { Start(c, statuses, stop); });
  // If no status comes in time, value_or supplies an empty one, and the comparison fails without
  // reading a missing value.
  EXPECT_EQ(statuses.RecvFor(kLong).value_or(PCStatus{}).Status, "IN_PROGRESS");
  EXPECT_EQ(statuses.RecvFor(kLong).value_or(PCStatus{}).Status, "COMPLETED");
  EXPECT_TRUE(run.DoneWithin());
  // COMPLETED is reported for both kinds of end; the log line tells that the size limit was the
  // cause.
  EXPECT_NE(log_.Text().find("Start: Packet Capture command reach to the MaxFilesize."), std::string::npos);
}

TEST_F(RemoteCommandTest, CaptureThatCannotStartFails) {
  fs::remove(root_ / "bin/tcpdump");
  ::setenv("PATH", (root_ / "bin").c_str(), 1);  // no tcpdump of this machine either
  PCCfg c = Capture(10, 100);
  utils::Chan<PCStatus> statuses;
  utils::StopSignal stop;
  utils::testing::Task run([&] { Start(c, statuses, stop); });
  auto s = statuses.RecvFor(kLong).value_or(PCStatus{});
  // FAILED is the first status received: a capture whose program is missing must not report
  // IN_PROGRESS before it.
  EXPECT_EQ(s.Status, "FAILED");
  EXPECT_EQ(s.Error, "fork/exec tcpdump: no such file or directory");
  EXPECT_TRUE(run.DoneWithin());
}

TEST_F(RemoteCommandTest, CaptureWhoseTaskCannotStartLeavesTheSlotFree) {
  {
    utils::testing::NoTaskStarts none;
    ASSERT_TRUE(none.Active());
    // Can be called on the test's own task: the capture task does not start, so the handler
    // answers and returns without waiting.
    svc_->HandleExecuteCommand(Request({{"cmd", {"tcpdump", "lo", "1"}}}));
  }
  auto m = Next();
  EXPECT_EQ(m.State, MessageState::Failed);
  EXPECT_EQ(m.Data["status"], "FAILED");
  EXPECT_TRUE(m.Data["error"].get<std::string>().starts_with("cannot start task pc-run: ")) << m.Data;

  // The same request now goes through to its completion. If the failed attempt had kept the slot,
  // the answer would be a refusal.
  utils::testing::Task handler([&] { svc_->HandleExecuteCommand(Request({{"cmd", {"tcpdump", "lo", "1"}}})); });
  EXPECT_EQ(Next().Data["status"], "IN_PROGRESS");
  EXPECT_EQ(Next().Data["status"], "COMPLETED");
  EXPECT_TRUE(handler.DoneWithin());
}

TEST_F(RemoteCommandTest, CaptureProcessIsEndedWithoutPkill) {
  Install("fake-capture", kTcpdump);
  fs::remove(root_ / "bin/pkill");
  ::setenv("PATH", (root_ / "bin").c_str(), 1);  // no pkill of this machine either
  // The script writes 24 bytes by default, below the limit of 1000, so here the duration of one
  // second ends the capture.
  PCCfg c = Capture(1, 1000, "fake-capture");
  utils::Chan<PCStatus> statuses;
  utils::StopSignal stop;
  utils::testing::Task run([&] { Start(c, statuses, stop); });
  EXPECT_EQ(statuses.RecvFor(kLong).value_or(PCStatus{}).Status, "IN_PROGRESS");
  EXPECT_EQ(statuses.RecvFor(kLong).value_or(PCStatus{}).Status, "COMPLETED");
  EXPECT_TRUE(run.DoneWithin());
  // A pkill that cannot be started is only logged. The capture still completes, because its own
  // process is ended separately.
  EXPECT_NE(log_.Text().find("Stop: Packet Capture command exec error fork/exec pkill: no such file or directory"),
            std::string::npos);
  // Ended and reaped by the time the capture reported its end.
  const pid_t pid = std::stoi(Read(root_ / "tcpdump.pid"));
  // Signal 0 sends nothing and only asks whether the process exists. A zombie would still be
  // found, so ESRCH shows that it was reaped and not merely ended.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace cfg
