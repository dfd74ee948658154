#include "utils/process.h"

#include "utils/sigpipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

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
// the error).  Done before the child exists because a C library whose
// posix_spawn starts the child by a plain fork (user-mode emulators, some
// small C libraries) cannot tell exec's failure from the program's own exit
// status 127.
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipeStdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipeStdout) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with default signal handling and an empty mask, whatever
  // the agent has set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownProcessGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args(argv);
  std::vector<std::string> env = MergedEnvironment(options.env);
  auto argp = Pointers(args);
  auto envp = Pointers(env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, file->c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (in[0] >= 0) ::close(in[0]), in[0] = -1;
  if (out[1] >= 0) ::close(out[1]), out[1] = -1;
  if (rc != 0) {
    closeAll();
    return fail(rc);
  }
  Process p;
  p.pid_ = pid;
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
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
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
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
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
