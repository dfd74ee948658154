#include "term/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine; reached only when something is wrong.
constexpr auto kLong = 20s;

bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::string Command(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

template <class F>
bool Eventually(F ready,
                std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kLong)) {
  auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::unique_ptr<term::Terminal> Start(const std::string& script, std::chrono::milliseconds grace = term::kHangupGrace) {
  auto t = term::NewTerminal({"/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin"}, 24, 80, grace);
  if (!t) throw std::runtime_error(t.error().message);
  return std::move(*t);
}

// Output up to `marker`, read while the program runs.
std::string ReadUntil(term::Terminal& t, const std::string& marker) {
  std::string out;
  auto reader = std::async(std::launch::async, [&] {
    char buf[256];
    while (out.find(marker) == std::string::npos) {
      auto n = t.Read(buf, sizeof buf);
      if (!n) break;
      out.append(buf, *n);
    }
  });
  if (reader.wait_for(kLong) != std::future_status::ready) {
    (void)t.Close();
    reader.wait();
    ADD_FAILURE() << "no " << marker << " in " << out;
  }
  return out;
}

// Closing a session is a hang-up, not a massacre: the program gets SIGHUP,
// a job that ignores it lives on, and a program that ignores it is killed
// once the grace is over.
TEST(Terminal, CloseHangsUp) {
  auto dir = std::filesystem::temp_directory_path() / ("term-hangup-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto jobFile = (dir / "job").string();
  struct Case {
    std::string name, script, ended;
    bool jobLivesOn;
  } cases[] = {
      {"a plain program", "echo ready; exec sleep 1000", "signal: hangup", false},
      {"a program with a nohup job",
       "nohup sleep 1000 >/dev/null 2>&1 & echo $! >" + jobFile + "; echo ready; exec sleep 1000", "signal: hangup",
       true},
      {"a program that ignores the hang-up", "trap '' HUP; echo ready; while :; do sleep 1; done", "signal: killed",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(jobFile);
    auto t = Start(c.script, 300ms);
    ReadUntil(*t, "ready");
    pid_t job = 0;
    if (c.jobLivesOn) {
      std::ifstream f(jobFile);
      ASSERT_TRUE(f >> job);
      // nohup has made the job ignore SIGHUP once it runs sleep.
      ASSERT_TRUE(Eventually([&] { return Command(job) == "sleep"; }));
    }
    pid_t login = t->Pid();
    auto started = Clock::now();
    ASSERT_TRUE(t->Close());
    EXPECT_LT(Clock::now() - started, kLong);
    EXPECT_FALSE(Alive(login));
    auto status = t->Wait();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.ended);
    EXPECT_EQ(t->Close().error().message, "invalid argument");
    if (c.jobLivesOn) {
      EXPECT_TRUE(Alive(job));
      kill(job, SIGKILL);
    }
  }
  std::filesystem::remove_all(dir);
}

// Starts a new session leader under exactly `pid` (the kernel lets a
// privileged caller choose the pid of a new process), or -1.
pid_t SessionLeaderWithPid(pid_t pid) {
  pid_t tid[1] = {pid};
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(tid);
  args.set_tid_size = 1;
  long r = ::syscall(SYS_clone3, &args, sizeof args);
  if (r == 0) {
    ::setsid();
    for (;;) ::pause();
  }
  return r < 0 ? -1 : static_cast<pid_t>(r);
}

// Once the program has been reaped its pid is free, and a new process (a
// later session's login) may get it as its pid and session id.  Closing
// the old terminal must leave that process alone.
TEST(Terminal, CloseSparesTheNextOwnerOfTheProgramsPid) {
  auto t = Start("exit 0");
  pid_t old = t->Pid();
  ASSERT_TRUE(t->Wait());
  pid_t next = SessionLeaderWithPid(old);
  if (next < 0) GTEST_SKIP() << "cannot choose a new process's pid here: " << std::strerror(errno);
  ASSERT_EQ(next, old);
  ASSERT_TRUE(Eventually([&] { return getsid(next) == next; }));
  (void)t->Close();
  // Whatever signal came first ends it: ours must be the one.
  kill(next, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(next, &status, 0), next);
  EXPECT_EQ(WTERMSIG(status), SIGTERM) << "the process now under the old pid got " << strsignal(WTERMSIG(status));
}

// A program that reads no input must not hold a write forever: the write
// gives up at its deadline.
TEST(Terminal, WriteGivesUpAtItsDeadline) {
  auto t = Start("echo ready; exec sleep 1000");
  ReadUntil(*t, "ready");
  // Whole lines: the line discipline then keeps them all, and its buffer fills.
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "a line nobody reads\n";
  auto written = std::async(std::launch::async, [&] { return t->Write(lines, Clock::now() + 300ms); });
  ASSERT_EQ(written.wait_for(kLong), std::future_status::ready);
  auto n = written.get();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "write /dev/ptmx: i/o timeout");
  // Without a deadline the write would wait for the reader as before.
  auto reader = Start("head -c 400000 >/dev/null; echo done");
  EXPECT_EQ(reader->Write(lines.substr(0, 400000), Clock::now() + kLong).value_or(0), 400000u);
  ReadUntil(*reader, "done");
}

}  // namespace
