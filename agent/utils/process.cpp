#include "utils/process.h"

#include "utils/sigpipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/thread.h"

extern char** environ;

namespace utils {
namespace {

// Error texts in lower case, as the rest of the agent writes them.
std::string Reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 'a' - 'A';
  return s;
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) {
      if (std::string_view(x).substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// 0 when `path` can be executed, else the errno exec would give.
int ExecError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

// The file exec would run for `program`: a name with a slash as it stands,
// a bare name from the first PATH directory that holds it executable, as
// execvp looks (a directory that holds it without permission only decides
// the error).  Done before the child exists, so that a program that cannot
// be run costs no fork (and gives the same error wherever it is started).
Expected<std::string> Executable(const std::string& program) {
  auto fail = [&](int err) { return Fail("fork/exec " + program + ": " + Reason(err)); };
  if (program.find('/') != std::string::npos) {
    if (const int err = ExecError(program)) return fail(err);
    return program;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  int err = ENOENT;
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    const int e = ExecError(candidate);
    if (e == 0) return candidate;
    if (e == EACCES) err = EACCES;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(err);
}

// The program's name with any NUL written out, so that the error text
// itself stays whole.
std::string Shown(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (c == '\0')
      out += "\\x00";
    else
      out += c;
  }
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  p.reserve(strings.size() + 1);
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

Status RefuseNul(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const std::string program = argv.empty() ? std::string() : Shown(argv[0]);
  auto fail = [&](const std::string& what) { return Fail("fork/exec " + program + ": NUL byte in " + what); };
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].find('\0') == std::string::npos) continue;
    return fail(i == 0 ? std::string("program name") : "argument " + std::to_string(i));
  }
  for (const auto& e : env) {
    if (e.find('\0') != std::string::npos) return fail("environment entry " + Shown(e.substr(0, e.find('='))));
  }
  return {};
}

namespace {

// ---- The children of the agent, for EndChildren

struct Child {
  bool group;
  int endSignal;
};

// Held across each fork too: a child is on the list before anyone could
// look, and none starts once the agent is ending.
std::mutex childrenLock;
std::map<pid_t, Child> children;
bool agentEnding = false;

// ---- The spawning task

// Forks run on one task that lives as long as the agent: the kernel sends a
// child its death signal when the thread that forked it ends, and a
// terminal's shell outlives the request task that opened it.  The task
// only forks; whatever waits for a child (its exec report, its end) runs
// on the caller's task, so a child stuck before its exec (as under a
// user-mode emulator, now and then) holds up nobody else.
class Spawner {
 public:
  // Runs `job` on the spawning task and returns once it has run; false
  // when that task could not be started.
  bool Run(const std::function<void()>& job) {
    Job j{&job};
    std::unique_lock lk(mu_);
    // A copy of the agent made by fork (a test's helper) has no such task.
    if (owner_ != ::getpid() && !StartTask()) return false;
    jobs_.push_back(&j);
    cv_.notify_all();
    cv_.wait(lk, [&] { return j.done; });
    return true;
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };

  // mu_ held.
  bool StartTask() {
    // Every signal blocked on the task (and so in the child until its own
    // mask is set): no handler of the agent runs in a child.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
      Thread("spawner", [this] { Loop(); }).Detach();
    } catch (const std::system_error&) {
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started) owner_ = ::getpid();
    return started;
  }

  void Loop() {
    SetThreadName("spawner");
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !jobs_.empty(); });
      Job* j = jobs_.front();
      jobs_.pop_front();
      lk.unlock();
      (*j->fn)();
      lk.lock();
      j->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  pid_t owner_ = 0;
};

Spawner& spawner() {
  // Never destroyed: its task may still be waiting when the agent exits.
  static Spawner* s = new Spawner;
  return *s;
}

// Async-signal-safe; kernels without close_range get the loop.
void CloseRange(int lo, int hi) {
  if (lo > hi) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(lo), static_cast<unsigned>(hi), 0U) == 0) return;
  for (int fd = lo; fd <= hi; ++fd) ::close(fd);
}

// The steps of every child before its own, async-signal-safe.  False when
// the agent is already gone.
bool PrepareChild(const ChildOptions& options, bool deathSignal, pid_t agent, const std::string& oomScore) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // (The C library refuses its own internal signals: they keep theirs.)
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (options.survivesAgent) {
    ::setsid();
  } else {
    if (deathSignal) {
      ::prctl(PR_SET_PDEATHSIG, kChildDeathSignal);
      // The agent died between the fork and the line above: no signal comes.
      if (::getppid() != agent) return false;
    }
    const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, oomScore.data(), oomScore.size());
      ::close(fd);
    }
  }
  if (options.ownProcessGroup) ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  return true;
}

}  // namespace

void CloseDescriptorsFrom3(int keep) {
  if (keep < 3) {
    CloseRange(3, INT_MAX);
    return;
  }
  CloseRange(3, keep - 1);
  CloseRange(keep + 1, INT_MAX);
}

std::expected<pid_t, int> StartChild(const std::function<int(int report)>& inChild, const ChildOptions& options) {
  pid_t pid = -1;
  int err = 0;
  int reportRead = -1;
  const std::string oomScore = std::to_string(kChildOomScoreAdj);
  bool deathSignal = true;
  const std::function<void()> forkChild = [&] {
    std::lock_guard lk(childrenLock);
    if (agentEnding && !options.survivesAgent) {
      err = ECANCELED;
      return;
    }
    // Made here, where no other fork can take a copy of its writing end.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      err = errno;
      return;
    }
    const pid_t agent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      int e = ECHILD;
      if (PrepareChild(options, deathSignal, agent, oomScore)) e = inChild(report[1]);
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    err = errno;
    ::close(report[1]);
    if (pid < 0) {
      ::close(report[0]);
      return;
    }
    reportRead = report[0];
    if (!options.survivesAgent) children[pid] = {options.ownProcessGroup, options.endSignal};
  };
  if (!spawner().Run(forkChild)) {
    // No task for forks to be had (short of threads or memory): the program
    // still runs, forked here, without the death signal this task's end
    // would send it early (EndChildren still ends it).
    deathSignal = false;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    forkChild();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  if (pid < 0) return std::unexpected(err);
  // The writing end closes with a successful exec: nothing to read then.
  int childErr = 0;
  ssize_t n;
  do n = ::read(reportRead, &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  ::close(reportRead);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status = 0;
    (void)ReapChild(pid, &status, 0);
    return std::unexpected(childErr);
  }
  return pid;
}

pid_t ReapChild(pid_t pid, int* status, int flags) {
  if ((flags & WNOHANG) == 0) {
    // Waits without reaping, so that the lock is only held for the reaping.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  std::lock_guard lk(childrenLock);
  pid_t r;
  do r = ::waitpid(pid, status, flags | WNOHANG);
  while (r < 0 && errno == EINTR);
  const int err = errno;
  if (r > 0 || (r < 0 && err == ECHILD)) children.erase(pid);
  errno = err;
  return r;
}

namespace {

// Whether a child on the list has ended (it may still wait to be reaped);
// childrenLock held.
bool Ended(pid_t pid) {
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

// Waits until every child on the list has ended or `deadline` has passed;
// true when none is left running.
bool AllEndedBy(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lk(childrenLock);
      if (std::all_of(children.begin(), children.end(), [](const auto& c) { return Ended(c.first); })) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 20);
  }
}

}  // namespace

namespace {

std::mutex uncutLock;
std::condition_variable uncutEnded;
int uncutRuns = 0;
bool stopping = false;

}  // namespace

Expected<UncutRun> UncutRun::Begin() {
  std::lock_guard lk(uncutLock);
  if (stopping) return Fail("the agent is stopping");
  ++uncutRuns;
  return UncutRun();
}

UncutRun::~UncutRun() {
  if (!held_) return;
  std::lock_guard lk(uncutLock);
  if (--uncutRuns == 0) uncutEnded.notify_all();
}

void EndChildren(std::chrono::milliseconds grace) {
  {
    std::unique_lock lk(uncutLock);
    stopping = true;
    (void)uncutEnded.wait_for(lk, kUncutLimit, [] { return uncutRuns == 0; });
  }
  {
    std::lock_guard lk(childrenLock);
    agentEnding = true;
    for (const auto& [pid, c] : children) ::kill(c.group ? -pid : pid, c.endSignal);
  }
  if (AllEndedBy(std::chrono::steady_clock::now() + grace)) return;
  {
    std::lock_guard lk(childrenLock);
    // A group's leader may have ended while programs of its group run on.
    for (const auto& [pid, c] : children) {
      if (c.group || !Ended(pid)) ::kill(c.group ? -pid : pid, SIGKILL);
    }
  }
  (void)AllEndedBy(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

Status SetOwnOomScoreAdj(int adj) {
  const std::string path = "/proc/self/oom_score_adj";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + Reason(errno));
  const std::string text = std::to_string(adj);
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return Fail("write " + path + ": " + Reason(n < 0 ? err : EIO));
  return {};
}

Expected<Process> Process::Start(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) return Fail("fork/exec: no program given");
  if (auto clean = RefuseNul(argv, options.env); !clean) return std::unexpected(clean.error());
  const std::string& program = argv[0];
  auto fail = [&](int err) { return Fail("fork/exec " + program + ": " + Reason(err)); };
  auto file = Executable(program);
  if (!file) return std::unexpected(file.error());

  int in[2] = {-1, -1}, out[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if ((options.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) || (options.pipeStdout && ::pipe2(out, O_CLOEXEC) != 0)) {
    const int err = errno;
    closeAll();
    return fail(err);
  }

  std::vector<std::string> args(argv);
  std::vector<std::string> env = MergedEnvironment(options.env);
  auto argp = Pointers(args);
  auto envp = Pointers(env);
  const char* path = file->c_str();
  const int childIn = in[0], childOut = out[1];
  // In the child: async-signal-safe calls only.
  auto exec = [&](int report) -> int {
    // fd onto target, or /dev/null opened with `mode` when fd is -1.
    auto place = [](int fd, int target, int mode) {
      if (fd < 0) {
        fd = ::open("/dev/null", mode);
        if (fd < 0) return false;
        if (fd == target) return true;
      } else if (fd == target) {
        return ::fcntl(fd, F_SETFD, 0) == 0;  // keep it across exec
      }
      return ::dup2(fd, target) == target;
    };
    if (!place(childIn, 0, O_RDONLY) || !place(childOut, 1, O_WRONLY) || !place(-1, 2, O_WRONLY)) return errno;
    CloseDescriptorsFrom3(report);
    ::execve(path, argp.data(), envp.data());
    return errno;
  };
  ChildOptions child;
  child.ownProcessGroup = options.ownProcessGroup;
  child.survivesAgent = options.survivesAgent;
  auto pid = StartChild(exec, child);
  if (in[0] >= 0) ::close(in[0]), in[0] = -1;
  if (out[1] >= 0) ::close(out[1]), out[1] = -1;
  if (!pid) {
    closeAll();
    return fail(pid.error());
  }
  Process p;
  p.pid_ = *pid;
  p.group_ = options.ownProcessGroup;
  p.stdin_ = in[1];
  p.stdout_ = out[0];
  return p;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    this->~Process();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
  }
  return *this;
}

Process::~Process() {
  CloseFds();
  if (pid_ > 0) (void)Wait();
}

void Process::CloseFds() {
  CloseStdin();
  if (stdout_ >= 0) ::close(stdout_), stdout_ = -1;
}

void Process::CloseStdin() {
  if (stdin_ >= 0) ::close(stdin_), stdin_ = -1;
}

Status Process::WriteStdin(std::string_view data) {
  if (stdin_ < 0) return Fail("write |1: file already closed");
  // A child that has gone away gives EPIPE here instead of killing the agent.
  NoSigPipe guard;
  int err = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(stdin_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err != 0) return Fail("write |1: " + Reason(err));
  return {};
}

Expected<std::string> Process::ReadStdout() {
  std::string out;
  char buf[65536];
  while (true) {
    auto n = ReadStdoutSome(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Expected<std::size_t> Process::ReadStdoutSome(std::span<char> buf) {
  if (stdout_ < 0) return Fail("read |0: file already closed");
  while (true) {
    const ssize_t n = ::read(stdout_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail("read |0: " + Reason(errno));
  }
}

Status Process::Wait() {
  if (pid_ <= 0) return Fail("wait: no child process");
  CloseStdin();
  int status = 0;
  const pid_t r = ReapChild(pid_, &status, 0);
  const int err = errno;
  pid_ = -1;
  if (stdout_ >= 0) ::close(stdout_), stdout_ = -1;
  if (r < 0) return Fail("wait: " + Reason(err));
  return Reaped(status);
}

Status Process::Reaped(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    std::string desc = sigdescr_np(WTERMSIG(status)) ? sigdescr_np(WTERMSIG(status)) : (name ? name : "unknown");
    if (!desc.empty() && desc[0] >= 'A' && desc[0] <= 'Z') desc[0] += 'a' - 'A';
    return Fail("signal: " + desc);
  }
  return Fail("wait: unexpected status " + std::to_string(status));
}

namespace {

// Milliseconds left until `deadline` for poll, at least 0.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

constexpr const char* kTimedOut = "timed out";

}  // namespace

Expected<std::string> Process::Communicate(std::string_view input, std::chrono::steady_clock::time_point deadline) {
  if (stdout_ < 0) return Fail("read |0: file already closed");
  NoSigPipe guard;
  if (stdin_ >= 0) {
    if (input.empty()) {
      CloseStdin();
    } else {
      ::fcntl(stdin_, F_SETFL, ::fcntl(stdin_, F_GETFL) | O_NONBLOCK);
    }
  }
  std::string out;
  char buf[65536];
  while (true) {
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stdin_, POLLOUT, 0}};
    const nfds_t n = stdin_ >= 0 ? 2 : 1;
    const int wait = MillisecondsLeft(deadline);
    if (wait == 0) return Fail(kTimedOut);
    const int ready = ::poll(fds, n, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail("poll: " + Reason(errno));
    }
    if (n == 2 && fds[1].revents != 0) {
      const ssize_t w = ::write(stdin_, input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
      // A child that stopped reading gets no more: its input ends there.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) CloseStdin();
    }
    if (fds[0].revents != 0) {
      const ssize_t r = ::read(stdout_, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail("read |0: " + Reason(errno));
      }
      if (r == 0) return out;
      out.append(buf, static_cast<std::size_t>(r));
    }
  }
}

Status Process::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  if (pid_ <= 0) return Fail("wait: no child process");
  CloseStdin();
  // No descriptor tells of a child's end on every kernel the router may
  // run: look in short steps, which only happens while a program that
  // closed its output has yet to exit.
  while (true) {
    int status = 0;
    const pid_t r = ReapChild(pid_, &status, WNOHANG);
    if (r != 0) {
      const int err = errno;
      pid_ = -1;
      if (stdout_ >= 0) ::close(stdout_), stdout_ = -1;
      if (r < 0) return Fail("wait: " + Reason(err));
      return Reaped(status);
    }
    const int left = MillisecondsLeft(deadline);
    if (left == 0) return Fail(kTimedOut);
    ::poll(nullptr, 0, std::min(left, 20));
  }
}

void Process::Kill() {
  if (pid_ <= 0) return;
  ::kill(group_ ? -pid_ : pid_, SIGKILL);
}

void Process::Signal(int sig) {
  if (pid_ <= 0) return;
  ::kill(group_ ? -pid_ : pid_, sig);
}

LimitedRun RunFor(const std::vector<std::string>& argv, std::chrono::milliseconds limit, const std::string* input) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Process::Options options;
  options.pipeStdin = input != nullptr;
  options.pipeStdout = true;
  options.ownProcessGroup = true;
  auto p = Process::Start(argv, options);
  if (!p) return {"", std::unexpected(p.error())};
  LimitedRun run;
  auto out = p->Communicate(input ? std::string_view(*input) : std::string_view(), deadline);
  if (out) {
    run.output = std::move(*out);
    run.status = p->WaitUntil(deadline);
  } else {
    run.status = std::unexpected(out.error());
  }
  if (!run.status && run.status.error().message == kTimedOut) {
    run.status = Fail("no end within " + std::to_string(limit.count()) + " ms");
  }
  if (!run.status) {
    // Whatever went wrong, the program does not outlive the call.
    // (Kill and Wait do nothing to one already reaped.)
    p->Kill();
    (void)p->Wait();
  }
  return run;
}

Expected<std::string> Run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Process::Options options;
  options.pipeStdout = true;
  options.env = env;
  auto p = Process::Start(argv, options);
  if (!p) return std::unexpected(p.error());
  auto out = p->ReadStdout();
  auto status = p->Wait();
  if (!out) return out;
  if (!status) return std::unexpected(status.error());
  return out;
}

}  // namespace utils
