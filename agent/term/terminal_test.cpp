#include "term/terminal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

// Terminate scans every process while processes come and go: one reaped
// between opening its stat file and reading it must read as gone (it used
// to throw out of the scan and end the agent).
TEST(SessionOf, ProcessesEndingWhileRead) {
  // A child's (an emulator fakes the calling process's own stat file).
  pid_t sleeper = fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    pause();
    _exit(0);
  }
  EXPECT_EQ(term::SessionOf(static_cast<int>(sleeper)), static_cast<int>(getsid(0)));
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  int gone = 0;
  for (int i = 0; i < 300; ++i) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    std::thread reaper([child] { waitpid(child, nullptr, 0); });
    for (int k = 0; k < 50; ++k) {
      int session = term::SessionOf(static_cast<int>(child));
      EXPECT_TRUE(session == -1 || session == static_cast<int>(getsid(0))) << session;
      gone += session == -1;
    }
    reaper.join();
  }
  EXPECT_GT(gone, 0);
}

}  // namespace
