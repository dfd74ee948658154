#include "utils/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace utils {
namespace {

TEST(Run, TakesStandardOutputWhole) {
  auto out = utils::Run({"/bin/sh", "-c", "printf 'a\\nb'; echo err >&2; head -c 200000 /dev/zero"});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->size(), 3u + 200000u);
  EXPECT_EQ(out->substr(0, 3), "a\nb");
}

TEST(Run, Failures) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "exit 3"}, "exit status 3"},
      {{"/bin/sh", "-c", "kill -9 $$"}, "signal: killed"},
      {{"/nonexistent/prog", "x"}, "fork/exec /nonexistent/prog: no such file or directory"},
      {{"no-such-program-here"}, "fork/exec no-such-program-here: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto out = utils::Run(c.argv);
    ASSERT_FALSE(out.has_value()) << c.argv[0];
    EXPECT_EQ(out.error().message, c.error);
  }
}

// A bare name runs the first executable file of that name on PATH; one
// without permission only decides the error when no other is found.
TEST(Run, FindsProgramsAsExecDoes) {
  char tmpl[] = "/tmp/processtest.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  auto script = [&](const std::string& path, std::filesystem::perms perms) {
    std::filesystem::create_directories((dir / path).parent_path());
    std::ofstream(dir / path) << "#!/bin/sh\necho " << path << "\n";
    std::filesystem::permissions(dir / path, perms);
  };
  const auto rw = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  script("a/prog", rw);
  script("b/prog", std::filesystem::perms::owner_all);
  script("c/noexec", rw);
  std::filesystem::create_directories(dir / "d/prog");
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (dir / "a:").string().append((dir / "d").string()).append(":" + (dir / "b").string()).c_str(), 1);
  auto found = utils::Run({"prog"});
  ::setenv("PATH", (dir / "c").c_str(), 1);
  auto refused = utils::Run({"noexec"});
  ::setenv("PATH", oldPath.c_str(), 1);
  auto direct = utils::Run({(dir / "c/noexec").string()});
  auto directory = utils::Run({(dir / "d/prog").string()});
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(*found, "b/prog\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "fork/exec noexec: permission denied");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message, "fork/exec " + (dir / "c/noexec").string() + ": permission denied");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message, "fork/exec " + (dir / "d/prog").string() + ": permission denied");
}

TEST(Run, ArgumentsAreNotInterpreted) {
  auto out = utils::Run({"printf", "%s|", "$HOME", "a b", "; echo no"});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, "$HOME|a b|; echo no|");
}

TEST(Run, EnvironmentExtrasReplaceInherited) {
  ::setenv("PROCESS_TEST_A", "inherited", 1);
  ::setenv("PROCESS_TEST_B", "kept", 1);
  auto out = utils::Run({"/bin/sh", "-c", "echo \"$PROCESS_TEST_A $PROCESS_TEST_B $PROCESS_TEST_C\""},
                 {"PROCESS_TEST_A=replaced", "PROCESS_TEST_C=added"});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, "replaced kept added\n");
}

// A word cut short at a NUL would run something other than what was
// checked: such a program is never started, whichever word holds the NUL.
TEST(Run, WordsWithANulAreRefusedBeforeAnythingRuns) {
  using namespace std::string_literals;
  char tmpl[] = "/tmp/processnul.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string marker = (dir / "ran").string();
  const std::string touch = "touch " + marker;
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "\0x"s + touch}, {}, "fork/exec /bin/sh: NUL byte in argument 2"},
      {{"/bin/sh", "-c", touch + "\0; rm -rf x"s}, {}, "fork/exec /bin/sh: NUL byte in argument 2"},
      {{"/bin/sh", "-c", touch, "a\0"s}, {}, "fork/exec /bin/sh: NUL byte in argument 3"},
      {{"/bin/sh\0-x"s, "-c", touch}, {}, "fork/exec /bin/sh\\x00-x: NUL byte in program name"},
      {{"\0sh"s, "-c", touch}, {}, "fork/exec \\x00sh: NUL byte in program name"},
      {{"/bin/sh", "-c", touch},
       {"LD_PRELOAD=\0/tmp/x.so"s},
       "fork/exec /bin/sh: NUL byte in environment entry LD_PRELOAD"},
      {{"/bin/sh", "-c", touch}, {"A=1", "B=x\0"s}, "fork/exec /bin/sh: NUL byte in environment entry B"},
  };
  for (const auto& c : cases) {
    auto out = utils::Run(c.argv, c.env);
    ASSERT_FALSE(out.has_value()) << c.error;
    EXPECT_EQ(out.error().message, c.error);
    Process::Options o;
    o.env = c.env;
    auto p = Process::Start(c.argv, o);
    ASSERT_FALSE(p.has_value()) << c.error;
    EXPECT_EQ(p.error().message, c.error);
  }
  const bool ranRefused = std::filesystem::exists(marker);
  // The marker shows a run: the command without a NUL leaves it.
  auto clean = utils::Run({"/bin/sh", "-c", touch});
  const bool ranClean = std::filesystem::exists(marker);
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(ranRefused);
  ASSERT_TRUE(clean.has_value()) << clean.error().message;
  EXPECT_TRUE(ranClean);
}

TEST(Run, ChildGetsNoOtherDescriptors) {
  const int fd = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(fd, 3);
  auto out = utils::Run({"/bin/ls", "/proc/self/fd"});
  ::close(fd);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, "0\n1\n2\n3\n");  // 3 is ls's own directory handle
}

TEST(Process, FeedsStandardInput) {
  Process::Options o;
  o.pipeStdin = true;
  o.pipeStdout = true;
  auto p = Process::Start({"/bin/cat"}, o);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  ASSERT_TRUE(p->WriteStdin("line 1\nline 2\n").has_value());
  p->CloseStdin();
  auto out = p->ReadStdout();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "line 1\nline 2\n");
  EXPECT_TRUE(p->Wait().has_value());
}

TEST(Process, WritingToAChildThatStoppedReadingIsAnError) {
  Process::Options o;
  o.pipeStdin = true;
  auto p = Process::Start({"/bin/true"}, o);
  ASSERT_TRUE(p.has_value());
  // Wait for the child to end without closing our end of its input.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, p->Pid(), &info, WEXITED | WNOWAIT), 0);
  auto w = p->WriteStdin(std::string(100000, 'x'));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "write |1: broken pipe");
  EXPECT_TRUE(p->Wait().has_value());
}

// The kernel sends a child its death signal when the *thread* that forked
// it ends: a child started from a request's task (a terminal's shell, a
// capture) must outlive that task.
TEST(Process, ChildOutlivesTheTaskThatStartedIt) {
  std::optional<Process> p;
  pid_t tid = 0;
  std::thread([&] {
    tid = ::gettid();
    auto started = Process::Start({"/bin/sleep", "30"}, {});
    if (started) p.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(p.has_value());
  // The task is gone from the list once its end, death signals included, is done.
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto ended = p->WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  ASSERT_FALSE(ended.has_value()) << "the child ended with its task";
  EXPECT_EQ(ended.error().message, "timed out");
  p->Kill();
  EXPECT_FALSE(p->Wait().has_value());
}

// What a child is given: a death signal, a raised OOM score; one meant to
// outlive the agent neither, and a session of its own.
TEST(Process, ChildrenDieWithTheAgentAndGoFirstOutOfMemory) {
  std::string own;
  std::getline(std::ifstream("/proc/self/oom_score_adj"), own);
  const std::vector<std::string> report = {
      "/usr/bin/python3", "-c",
      "import ctypes, os\n"
      "sig = ctypes.c_int()\n"
      "ctypes.CDLL(None).prctl(2, ctypes.byref(sig))  # PR_GET_PDEATHSIG\n"
      "print(sig.value, open('/proc/self/oom_score_adj').read().strip(), os.getsid(0) == os.getpid())"};
  struct Case {
    bool survivesAgent;
    std::string seen;
  } cases[] = {
      {false, "9 500 False\n"},
      {true, "0 " + own + " True\n"},
  };
  for (const auto& c : cases) {
    Process::Options o;
    o.pipeStdout = true;
    o.survivesAgent = c.survivesAgent;
    auto p = Process::Start(report, o);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    auto out = p->ReadStdout();
    EXPECT_TRUE(p->Wait().has_value());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.seen) << c.survivesAgent;
  }
}

}  // namespace
}  // namespace utils
