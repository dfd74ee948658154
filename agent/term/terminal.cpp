#include "term/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "utils/process.h"

namespace term {

namespace {

// "Permission denied" → "permission denied", as errors read mid-sentence.
std::string Lower(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string Reason(int err) { return Lower(std::strerror(err)); }

class terminal final : public Terminal {
 public:
  terminal(pid_t pid, int master, int cancel[2], std::chrono::milliseconds grace)
      : pid_(pid), grace_(grace), master_(master), cancelRead_(cancel[0]), cancelWrite_(cancel[1]) {}

  ~terminal() override {
    (void)Close();
  }

  utils::Status Close() override {
    {
      std::unique_lock lk(ioMu_);
      if (master_ < 0) return utils::Fail("invalid argument");
      closing_ = true;
      char b = 0;
      (void)!::write(cancelWrite_, &b, 1);
      ioCv_.wait(lk, [&] { return inFlight_ == 0; });
      // Ours is the only descriptor of this side (close-on-exec, and the
      // program closed its copy before exec): this close is the hang-up.
      ::close(master_);
      ::close(cancelRead_);
      ::close(cancelWrite_);
      master_ = cancelRead_ = cancelWrite_ = -1;
    }
    if (!EndsWithin(grace_)) {
      // Only an unreaped child is signalled by pid: reaping happens under
      // waitMu_ together with reaped_, so the pid cannot be someone else's.
      std::lock_guard lk(waitMu_);
      if (!reaped_) ::kill(pid_, SIGKILL);
    }
    (void)Wait();
    return {};
  }

  utils::Expected<size_t> Read(char* buffer, size_t size) override {
    int fd = Enter();
    if (fd < 0) return utils::Fail("read /dev/ptmx: file already closed");
    for (;;) {
      ssize_t n = ::read(fd, buffer, size);
      if (n > 0) return Leave(static_cast<size_t>(n));
      if (n == 0) return Leave(utils::Fail("EOF"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Leave(utils::Fail("read /dev/ptmx: " + Reason(errno)));
      if (Ready(fd, POLLIN) != Readiness::ready) return Leave(utils::Fail("read /dev/ptmx: file already closed"));
    }
  }

  utils::Expected<size_t> Write(std::string_view bytes, Clock::time_point deadline) override {
    int fd = Enter();
    if (fd < 0) return utils::Fail("write /dev/ptmx: file already closed");
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return Leave(utils::Fail("write /dev/ptmx: " + Reason(errno)));
      switch (Ready(fd, POLLOUT, deadline)) {
        case Readiness::ready:
          break;
        case Readiness::closing:
          return Leave(utils::Fail("write /dev/ptmx: file already closed"));
        case Readiness::timeout:
          return Leave(utils::Fail("write /dev/ptmx: i/o timeout"));
      }
    }
    return Leave(done);
  }

  utils::Status SetSize(uint16_t columns, uint16_t rows) override {
    int fd = Enter();
    if (fd < 0) return utils::Fail("bad file descriptor");
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = columns;
    int rc = ::ioctl(fd, TIOCSWINSZ, &ws);
    int err = errno;
    Leave(size_t{0});
    if (rc != 0) return utils::Fail(Reason(err));
    return {};
  }

  utils::Status Wait() override {
    std::unique_lock lk(waitMu_);
    if (!reaped_ && !waiting_) {
      waiting_ = true;
      lk.unlock();
      // Waits without reaping: the pid stays ours until reaped_ says so.
      siginfo_t info{};
      int rc;
      do rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
      while (rc < 0 && errno == EINTR);
      lk.lock();
      waiting_ = false;
      if (!reaped_) Reap(rc == 0 ? 0 : WNOHANG);
    }
    waitCv_.wait(lk, [&] { return reaped_; });
    return Status();
  }

  int Pid() const override { return pid_; }

 private:
  int Enter() {
    std::lock_guard lk(ioMu_);
    if (closing_ || master_ < 0) return -1;
    ++inFlight_;
    return master_;
  }
  template <class R>
  R Leave(R r) {
    std::lock_guard lk(ioMu_);
    if (--inFlight_ == 0) ioCv_.notify_all();
    return r;
  }
  utils::Expected<size_t> Leave(size_t n) { return Leave<utils::Expected<size_t>>(n); }
  utils::Expected<size_t> Leave(std::unexpected<utils::Error> e) { return Leave<utils::Expected<size_t>>(std::move(e)); }

  enum class Readiness { ready, closing, timeout };

  // Waits until fd is ready, the terminal is being closed or the deadline
  // has passed.
  Readiness Ready(int fd, short events, Clock::time_point deadline = Clock::time_point::max()) {
    pollfd p[2] = {{fd, events, 0}, {cancelRead_, POLLIN, 0}};
    for (;;) {
      int timeout = -1;
      if (deadline != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Readiness::timeout;
        timeout = static_cast<int>(std::min<decltype(left)>(left, 60000));
      }
      int rc = ::poll(p, 2, timeout);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (p[1].revents & POLLIN)) return Readiness::closing;
      if (rc > 0) return Readiness::ready;
    }
  }

  // Reaps the program (waitpid `flags`) and records how it ended; waitMu_
  // held.  True once reaped.
  bool Reap(int flags) {
    int status = 0;
    const pid_t r = utils::ReapChild(pid_, &status, flags);
    if (r == 0) return false;
    reaped_ = true;
    status_ = r < 0 ? -1 : status;
    waitCv_.notify_all();
    return true;
  }

  // True when the program ended (and was reaped) within `limit`.  With no
  // Wait in progress, nobody else reaps it: look every few milliseconds.
  bool EndsWithin(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    std::unique_lock lk(waitMu_);
    for (;;) {
      if (reaped_ || (!waiting_ && Reap(WNOHANG))) return true;
      if (Clock::now() >= deadline) return false;
      waitCv_.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
    }
  }

  // How the program ended, as Wait reports it; waitMu_ held.
  utils::Status Status() const {
    if (status_ == -1) return utils::Fail("wait: no child processes");
    if (WIFSIGNALED(status_))
      return utils::Fail("signal: " +
                         (WTERMSIG(status_) == SIGKILL ? std::string("killed") : Lower(strsignal(WTERMSIG(status_)))));
    if (WEXITSTATUS(status_) != 0) return utils::Fail("exit status " + std::to_string(WEXITSTATUS(status_)));
    return {};
  }

  const pid_t pid_;
  const std::chrono::milliseconds grace_;
  std::mutex ioMu_;
  std::condition_variable ioCv_;
  int master_;
  int cancelRead_, cancelWrite_;
  int inFlight_ = 0;
  bool closing_ = false;

  std::mutex waitMu_;
  std::condition_variable waitCv_;
  bool waiting_ = false, reaped_ = false;
  int status_ = 0;
};

}  // namespace

utils::Expected<std::unique_ptr<Terminal>> NewTerminal(const std::vector<std::string>& argv,
                                                       const std::vector<std::string>& env, uint16_t rows,
                                                       uint16_t columns, std::chrono::milliseconds hangupGrace) {
  const std::string& path = argv.at(0);
  if (auto clean = utils::RefuseNul(argv, env); !clean) return std::unexpected(clean.error());
  auto fail = [&](int err) { return utils::Fail("fork/exec " + path + ": " + Reason(err)); };
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return utils::Fail("open /dev/ptmx: " + Reason(errno));
  char slave[128];
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = columns;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slave, sizeof slave) != 0 ||
      ::ioctl(master, TIOCSWINSZ, &ws) != 0) {
    int err = errno;
    ::close(master);
    return utils::Fail("open pty: " + Reason(err));
  }
  int cancel[2];
  if (::pipe2(cancel, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(master);
    return fail(err);
  }
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // In the child: async-signal-safe calls only.
  auto login = [&](int report) -> int {
    int fd = -1;
    if (::setsid() < 0 || (fd = ::open(slave, O_RDWR)) < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0 || ::dup2(fd, 0) != 0 ||
        ::dup2(fd, 1) != 1 || ::dup2(fd, 2) != 2)
      return errno;
    if (fd > 2) ::close(fd);
    // None of our descriptors but the exec report (closed by a successful exec).
    utils::CloseDescriptorsFrom3(report);
    ::execve(args[0], args.data(), envp.data());
    return errno;
  };
  utils::ChildOptions options;
  options.endSignal = SIGHUP;  // the agent's end is a hang-up for the session
  auto pid = utils::StartChild(login, options);
  if (!pid) {
    ::close(master), ::close(cancel[0]), ::close(cancel[1]);
    return fail(pid.error());
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<Terminal>(new terminal(*pid, master, cancel, hangupGrace));
}

}  // namespace term
