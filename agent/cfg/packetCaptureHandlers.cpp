#include "cfg/packetCaptureHandlers.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>

#include "syslogger/syslogger.h"
#include "utils/devpath.h"
#include "utils/format.h"
#include "utils/process.h"
#include "utils/proclist.h"
#include "utils/readfile.h"
#include "utils/select.h"
#include "utils/strconv.h"
#include "utils/thread.h"

namespace cfg {
namespace {

constexpr std::string_view kLogsDir = "/vlmr/logs/";
constexpr std::string_view kCapturePrefix = "capture_log_";
constexpr std::string_view kCaptureSuffix = ".pcap";

// Set from a capture's set-up to the end of its run: at most one capture
// of this agent at a time, also while a second request is between its
// process check and the start of its tcpdump.
std::atomic<bool> captureActive{false};

std::mutex pcFileNameLock;
std::string pcFileName;

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Directory entry names in name order.
utils::Expected<std::vector<std::string>> entryNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(utils::SysError("open", dir));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(utils::SysError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Removes the oldest capture file of the logs directory (directories are
// passed over; a link is removed itself, not what it points to).
void removeOldestCapture() {
  const std::string dir = utils::DevicePath(kLogsDir);
  auto names = entryNames(dir);
  if (!names) {
    syslogger::Errorf("Error while reading directory :%s", names.error());
    return;
  }
  for (const auto& n : *names) {
    if (!n.starts_with(kCapturePrefix) || !n.ends_with(kCaptureSuffix)) continue;
    struct stat st {};
    if (::lstat((dir + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    (void)::unlink((dir + n).c_str());
    return;
  }
}

// The available space of the file system holding `dir`.
utils::Expected<std::uint64_t> freeSpace(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::unexpected(utils::SysError("statfs", dir));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// A capture's tcpdump, shared by the run and the task that waits for its
// end.  Signals reach it only until it is reaped, so never a process that
// took its pid afterwards.
class CaptureProcess {
 public:
  explicit CaptureProcess(utils::Process p) : pid_(p.Pid()), proc_(std::move(p)) {}

  pid_t Pid() const { return pid_; }

  // The waiting task: reaps the process once it has ended.
  void AwaitEnd() {
    siginfo_t info{};
    while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lk(lock_);
      (void)proc_.Wait();
      reaped_ = true;
    }
    ended_.Stop();
  }

  void Signal(int sig) {
    std::lock_guard lk(lock_);
    if (!reaped_) ::kill(pid_, sig);
  }

  template <class Rep, class Per>
  bool EndedWithin(std::chrono::duration<Rep, Per> d) const {
    return ended_.WaitFor(d);
  }

 private:
  const pid_t pid_;
  std::mutex lock_;
  utils::Process proc_;
  bool reaped_ = false;
  utils::StopSignal ended_;
};

// Stops the capture: "pkill tcpdump" as always, then this capture's own
// process by its pid, for when pkill is missing or fails or tcpdump does
// not heed SIGTERM (it would go on filling the logs directory).
void endCapture(CaptureProcess& p) {
  Stop();
  if (p.EndedWithin(std::chrono::seconds(1))) return;
  p.Signal(SIGTERM);
  if (p.EndedWithin(PCStopGrace)) return;
  syslogger::Warningf("Stop: Packet Capture process %d did not end on SIGTERM, sending SIGKILL", p.Pid());
  p.Signal(SIGKILL);
  if (!p.EndedWithin(PCStopGrace)) syslogger::Errorf("Stop: Packet Capture process %d did not end on SIGKILL", p.Pid());
}

}  // namespace

std::string PCFileName() {
  std::lock_guard lk(pcFileNameLock);
  return pcFileName;
}

void SetPCFileName(std::string name) {
  std::lock_guard lk(pcFileNameLock);
  pcFileName = std::move(name);
}

nlohmann::json pcStatusMap(const std::string& status, const std::string& error) {
  std::string message;
  if (status == PCFailed) message = "Remote command is failed.";
  if (status == PCInProgress) message = "Remote command is in-progress.";
  if (status == PCCompleted) message = "Remote command execution is completed.";
  return {{"status", status}, {"error", error}, {"message", message}};
}

std::string PCCfg::String() const {
  return utils::Sprintf("{%s %d %d %s %s %s}", Interface, Duration, Filesize, FilePath, AdditionalArgs, Bin);
}

utils::Expected<std::uint64_t> pcFilesize(std::uint64_t freeBytes) {
  if (freeBytes < PCMinAllocatedMem) return utils::Fail(ErrNotEnoughMem);
  // Compared before multiplying, so that no free space can overflow.
  if (freeBytes >= PCMaxAllocatedMem / PCAllocatedMemPercentage * 100) return PCMaxAllocatedMem;
  return std::min(freeBytes * PCAllocatedMemPercentage / 100, PCMaxAllocatedMem);
}

utils::Status checkCaptureArgs(const std::vector<std::string>& args) {
  // Options that name a program or a file to read or write: -C, -G and -W
  // rotate the output into further files, -E file: and -m read files, -V
  // and -F read lists and filters, -z and -Z run a program or change the
  // user.  Any long option is refused, as is "--".
  constexpr std::string_view refused = "CEFGmrVWwzZ";
  // Options that take a value (the rest of their word, or the next word).
  constexpr std::string_view valued = "BciMsTy";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // tcpdump reads a word only up to a NUL: "-n\0w" is its "-n", but the
    // word after it is then no longer a value.
    if (a.find('\0') != std::string::npos) return utils::Fail(ErrInvalidCommand);
    if (a.size() < 2 || a[0] != '-') continue;
    if (a[1] == '-') return utils::Fail(ErrInvalidCommand);
    for (size_t j = 1; j < a.size(); ++j) {
      if (refused.find(a[j]) != std::string_view::npos) return utils::Fail(ErrInvalidCommand);
      if (valued.find(a[j]) != std::string_view::npos) {
        if (j + 1 == a.size()) ++i;
        break;
      }
    }
  }
  return {};
}

utils::Expected<std::int64_t> parseCaptureDuration(const std::string& text) {
  auto seconds = utils::ParseInt(text);
  if (!seconds) return seconds;
  if (*seconds < 1 || *seconds > PCMaxDuration) {
    return utils::Fail(
        utils::Sprintf("invalid capture duration %q: not a number of seconds from 1 to %d", text, PCMaxDuration));
  }
  return seconds;
}

bool processRunning(const std::string& name) {
  for (pid_t pid : utils::ProcessIds()) {
    if (utils::RunningProcessName(pid) == name) return true;
  }
  return false;
}

bool isLeftOverCapture(const std::vector<std::string>& cmdline, const std::string& logsDir) {
  auto baseName = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  std::size_t program = 0;
  if (cmdline.empty()) return false;
  if (baseName(cmdline[0]) != "tcpdump") {
    if (cmdline.size() < 2 || baseName(cmdline[1]) != "tcpdump") return false;
    program = 1;
  }
  for (std::size_t i = program + 1; i + 1 < cmdline.size(); ++i) {
    if (cmdline[i] != "-w") continue;
    const std::string& file = cmdline[i + 1];
    if (!file.starts_with(logsDir)) return false;
    const std::string name = file.substr(logsDir.size());
    return name.find('/') == std::string::npos && name.starts_with(kCapturePrefix) && name.ends_with(kCaptureSuffix);
  }
  return false;
}

namespace {

// Ends a process that is not ours, found with command line `cmdline`: TERM,
// then KILL after PCStopGrace.  Through a pid descriptor where the kernel
// has them, so that the signals reach that very process (a pid freed
// meanwhile could be taken by another); it ends once it is a zombie.
void endForeignProcess(pid_t pid, const std::vector<std::string>& cmdline) {
  int pidfd = -1;
#ifdef SYS_pidfd_open
  pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  // With the descriptor held, the pid stays that process's: look once more.
  if (utils::CommandLine(pid) != cmdline) {
    if (pidfd >= 0) ::close(pidfd);
    return;
  }
  auto signal = [&](int sig) {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) {
      (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
      return;
    }
#endif
    ::kill(pid, sig);
  };
  auto endsWithin = [&](std::chrono::milliseconds limit) {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!utils::RunningProcessName(pid).empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ::poll(nullptr, 0, 20);
    }
    return true;
  };
  signal(SIGTERM);
  if (!endsWithin(PCStopGrace)) {
    syslogger::Warningf("Stop: Packet Capture process %d did not end on SIGTERM, sending SIGKILL", pid);
    signal(SIGKILL);
    if (!endsWithin(std::chrono::seconds(1)))
      syslogger::Errorf("Stop: Packet Capture process %d did not end on SIGKILL", pid);
  }
  if (pidfd >= 0) ::close(pidfd);
}

}  // namespace

void EndLeftOverCaptures() {
  const std::string dir = utils::DevicePath(kLogsDir);
  for (pid_t pid : utils::ProcessIds()) {
    if (pid == ::getpid()) continue;
    const auto cmdline = utils::CommandLine(pid);
    if (!isLeftOverCapture(cmdline, dir)) continue;
    syslogger::Warningf("Ending capture process %d left running by an earlier agent: %s", pid, joined(cmdline));
    endForeignProcess(pid, cmdline);
  }
}

utils::Expected<PCCfg> NewPCConfig(const std::vector<std::string>& cmd) {
  if (cmd.size() < 3) return utils::Fail(ErrInvalidCommand);
  const std::vector<std::string> extra(cmd.begin() + 3, cmd.end());
  if (auto ok = checkCaptureArgs(extra); !ok) return std::unexpected(ok.error());
  if (processRunning("tcpdump") || captureActive.exchange(true)) return utils::Fail(ErrCommandAlreadyRunning);
  auto release = [](utils::Error e) {
    captureActive = false;
    return std::unexpected(std::move(e));
  };
  auto duration = parseCaptureDuration(cmd[2]);
  if (!duration) return release(duration.error());

  const std::string dir = utils::DevicePath(kLogsDir);
  auto free = freeSpace(dir);
  if (!free) return release(free.error());
  syslogger::Debugf("NewPCConfig: Packet Capture command free available filesize(Bytes) %d", *free);
  auto limit = pcFilesize(*free);
  if (!limit) return release(limit.error());

  const std::string name = utils::LocalTime("capture_log_%Y-%m-%d_%H-%M-%S.pcap");
  SetPCFileName(name);
  PCCfg c;
  c.Interface = cmd[1];
  c.Duration = *duration;
  c.Filesize = *limit;
  c.FilePath = dir + name;
  c.AdditionalArgs = joined(extra);
  c.Args = extra;
  syslogger::Debugf("Packet Capture command %v and Config: %v", nlohmann::json(cmd), c.String());
  return c;
}

void CancelPCConfig() { captureActive = false; }

utils::Expected<std::string> PCFileNameToFetch() {
  // Under the name's lock: a capture set up after this look sets its own
  // name only once it is done.
  std::lock_guard lk(pcFileNameLock);
  if (captureActive) return utils::Fail("packet capture is still running");
  return pcFileName;
}

void Stop() {
  auto r = utils::Run({"pkill", "tcpdump"});
  syslogger::Debugf("Stop: Packet Capture command exec error %v", r ? std::string("<nil>") : r.error().message);
}

void Start(const PCCfg& config, utils::Chan<PCStatus>& status, const utils::StopSignal& stop) {
  struct Release {
    ~Release() { captureActive = false; }
  } release;
  auto report = [&](PCStatus s) {
    utils::Select sel;
    sel.OnSend(status, std::move(s), [] {});
    sel.OnRecv(stop.C(), [] {});
    sel.Wait();
  };
  removeOldestCapture();

  std::vector<std::string> argv = {config.Bin, "-i", config.Interface, "-w", config.FilePath};
  argv.insert(argv.end(), config.Args.begin(), config.Args.end());
  auto process = utils::Process::Start(argv, {});
  syslogger::Debugf("Start: Packet Capture command exec response %v",
                    process ? utils::Sprintf("{%d  <nil>}", process->Pid()) : "{<nil>  " + process.error().message + "}");
  if (!process) return report({PCFailed, process.error().message});
  auto capture = std::make_shared<CaptureProcess>(std::move(*process));
  if (auto st = utils::StartDetached("pc-exec", [capture] { capture->AwaitEnd(); }); !st) {
    // A capture nobody could wait for is ended at once.
    capture->Signal(SIGKILL);
    capture->AwaitEnd();
    return report({PCFailed, st.error().message});
  }

  report({PCInProgress, ""});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config.Duration);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      syslogger::Debug("Start: Packet Capture command reach to the MaxDuration.");
      break;
    }
    if (stop.WaitFor(PCPollInterval)) {
      endCapture(*capture);
      return;
    }
    struct stat st {};
    const bool examined = ::stat(config.FilePath.c_str(), &st) == 0;
    syslogger::Debugf("Start: Packet Capture command - fileStat %v",
                      examined ? std::string("<nil>") : utils::SysError("stat", config.FilePath).message);
    if (!examined) continue;
    if (static_cast<std::uint64_t>(st.st_size) >= config.Filesize) {
      syslogger::Debug("Start: Packet Capture command reach to the MaxFilesize.");
      break;
    }
  }
  endCapture(*capture);
  // Free before the report: the manager fetches the file as soon as it
  // hears the capture completed.
  captureActive = false;
  report({PCCompleted, ""});
}

}  // namespace cfg
