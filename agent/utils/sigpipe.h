#pragma once
// Writes to a pipe or socket whose reader has gone must fail with EPIPE, not
// end the agent: while a NoSigPipe lives, SIGPIPE is blocked on this thread,
// and one raised meanwhile is taken off the thread before the old mask
// returns.
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace utils {

class NoSigPipe {
 public:
  NoSigPipe() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~NoSigPipe() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      const timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigPipe(const NoSigPipe&) = delete;
  NoSigPipe& operator=(const NoSigPipe&) = delete;

 private:
  sigset_t set_, old_;
};

}  // namespace utils
