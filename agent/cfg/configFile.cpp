#include "cfg/configFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cfg/generator.h"
#include "cfg/parser.h"
#include "syslogger/syslogger.h"
#include "utils/devpath.h"
#include "utils/process.h"
#include "utils/thread.h"

namespace cfg {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds quietPeriod{1000};

// Kinds of change recorded in eventsOp.
enum : unsigned { opCreate = 1, opWrite = 2, opRemove = 4, opRename = 8, opChmod = 16 };

std::string Reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] += 'a' - 'A';
  return s;
}

bool isReadable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    syslogger::Errorf("Unable to stat file %s: %v", path, "stat " + path + ": " + Reason(errno));
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    syslogger::Errorf("Unable to open file %s: %v", path, "open " + path + ": " + Reason(errno));
    return false;
  }
  ::close(fd);
  return true;
}

std::string DirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

unsigned KindsOf(uint32_t mask) {
  unsigned op = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= opCreate;
  if (mask & IN_MODIFY) op |= opWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) op |= opRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) op |= opRename;
  if (mask & IN_ATTRIB) op |= opChmod;
  return op;
}

std::string KindsText(unsigned op) {
  static constexpr std::pair<unsigned, const char*> names[] = {
      {opCreate, "CREATE"}, {opWrite, "WRITE"}, {opRemove, "REMOVE"}, {opRename, "RENAME"}, {opChmod, "CHMOD"}};
  std::string text;
  for (auto [bit, name] : names) {
    if (op & bit) text += (text.empty() ? "" : "|") + std::string(name);
  }
  return text;
}

utils::Expected<utils::Process> StartDump(const std::string& subCommand) {
  utils::Process::Options options;
  options.pipeStdout = true;
  return utils::Process::Start({CfgModifyProgram(), subCommand}, options);
}

// Reads a dump's output and parses it.  A parse failure is the result even
// when the tool also failed.
utils::Expected<ConfigMap> FinishDump(utils::Expected<utils::Process>& tool) {
  if (!tool) return std::unexpected(tool.error());
  auto output = tool->ReadStdout();
  auto status = tool->Wait();
  if (!output) return std::unexpected(output.error());
  auto config = Parse(*output);
  if (!config) return config;
  if (!status) return std::unexpected(status.error());
  return config;
}

// One running directory watch: the inotify instance, the stop signal and the
// task that waits on both.
struct Watch {
  int inotifyFd = -1;
  int stopFd = -1;
  utils::Thread task;

  ~Watch() {
    task.Join();
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
  }
};

class configFile final : public ConfigFile {
 public:
  explicit configFile(std::string path)
      : path_(std::move(path)), pathPrivate_(DirOf(path_) + "/private.cfg"), dir_(DirOf(path_)) {
    eventHandlers_.reserve(1);
  }

  ~configFile() override {
    StopWatch();
    std::lock_guard lk(watchLock_);
    retired_.clear();
  }

  void AddEventHandler(FileEventCallback callback) override {
    std::lock_guard lk(handlersLock_);
    eventHandlers_.push_back(std::move(callback));
  }

  bool IsCloudConnectEnabled() const override { return cloudEnabled_.load(); }
  void SetCloudConnectStatus(bool enabled) override { cloudEnabled_.store(enabled); }

  utils::Expected<ConfigMap> Read() override {
    // The two dumps run side by side: each is a run of the tool, and the
    // agent's start-up waits for a read before its first dial.  Reading one
    // output to its end while the other tool waits on a full pipe cannot
    // block: each tool ends without the other.
    auto pubTool = StartDump("dump");
    auto privTool = StartDump("dumpprivate");
    auto config = FinishDump(pubTool);
    auto priv = FinishDump(privTool);
    if (!config) return config;
    if (!priv) return priv;
    for (auto& [section, keys] : *priv) {
      auto it = config->find(section);
      if (it == config->end()) {
        config->emplace(section, std::move(keys));
      } else {
        for (auto& [key, value] : keys) it->second[key] = std::move(value);
      }
    }
    return config;
  }

  utils::Status Write(const ConfigMap& config) override {
    // Staged and saved as one: the agent's stop waits for the save.
    auto uncut = utils::UncutRun::Begin();
    if (!uncut) return std::unexpected(uncut.error());
    utils::Process::Options options;
    options.pipeStdin = true;
    auto pub = utils::Process::Start({CfgModifyProgram(), "setmany"}, options);
    if (!pub) return std::unexpected(pub.error());
    auto priv = utils::Process::Start({CfgModifyProgram(), "setmanyprivate"}, options);
    if (!priv) {
      (void)pub->Wait();
      return std::unexpected(priv.error());
    }
    const GeneratedLines lines = Generate(config);
    const auto pubWritten = pub->WriteStdin(lines.publicLines);
    const auto privWritten = priv->WriteStdin(lines.privateLines);
    pub->CloseStdin();
    priv->CloseStdin();
    if (auto st = pub->Wait(); !st) {
      (void)priv->Wait();
      return st;
    }
    if (auto st = priv->Wait(); !st) return st;
    // A tool that ended well without taking all its input has not set
    // everything it was given.
    if (!pubWritten) return pubWritten;
    if (!privWritten) return privWritten;

    utils::Process::Options none;
    auto save = utils::Process::Start({CfgModifyProgram(), "writetofile"}, none);
    if (!save) return std::unexpected(save.error());
    return save->Wait();
  }

  void StartWatch() override {
    std::lock_guard lk(watchLock_);
    ReapRetired();
    if (watch_) return;
    auto watch = std::make_unique<Watch>();
    watch->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->inotifyFd < 0) {
      syslogger::Errorf("%v", "inotify_init1: " + Reason(errno));
      return;
    }
    watch->stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (watch->stopFd < 0) {
      syslogger::Errorf("%v", "eventfd: " + Reason(errno));
      return;
    }
    syslogger::Infof("Watching directory: %s", dir_);
    constexpr uint32_t mask = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_MOVE_SELF |
                              IN_DELETE | IN_DELETE_SELF;
    if (::inotify_add_watch(watch->inotifyFd, dir_.c_str(), mask) < 0) {
      syslogger::Errorf("%v", "inotify_add_watch " + dir_ + ": " + Reason(errno));
    }
    const int inotifyFd = watch->inotifyFd, stopFd = watch->stopFd;
    try {
      watch->task = utils::Thread("cfg-watch", [this, inotifyFd, stopFd] { WatchLoop(inotifyFd, stopFd); });
    } catch (const std::system_error& e) {
      // Local changes go unnoticed until the next start of the watch.
      syslogger::Errorf("%v", std::string("cannot start the watch task: ") + e.what());
      return;
    }
    watch_ = std::move(watch);
  }

  void StopWatch() override {
    std::unique_ptr<Watch> watch;
    {
      std::lock_guard lk(watchLock_);
      ReapRetired();
      if (!watch_) return;
      const uint64_t one = 1;
      (void)!::write(watch_->stopFd, &one, sizeof one);
      if (watch_->task.Id() == std::this_thread::get_id()) {
        // A callback stopping its own watch: the task ends once the callback
        // returns and is joined by a later call from another task.
        retired_.push_back(std::move(watch_));
        return;
      }
      watch = std::move(watch_);
    }
    watch.reset();  // joins the task
  }

 private:
  void ReapRetired() {
    std::erase_if(retired_, [](const std::unique_ptr<Watch>& w) { return w->task.Id() != std::this_thread::get_id(); });
  }

  void WatchLoop(int inotifyFd, int stopFd) {
    while (true) {
      const auto deadline = Clock::now() + quietPeriod;
      // With nothing waiting to be reported there is no quiet period to
      // time: sleep until the next event or the stop.
      bool pending;
      {
        std::lock_guard lk(eventsLock_);
        pending = eventsOp_ != 0;
      }
      int ready = 0;
      pollfd fds[2] = {{stopFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
      while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int wait = pending ? static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)) : -1;
        ready = ::poll(fds, 2, wait);
        if (ready >= 0 || errno != EINTR) break;
      }
      if (ready < 0) {
        syslogger::Infof("error: %v from directory watcher: %s", "poll: " + Reason(errno), dir_);
        continue;
      }
      if (fds[0].revents != 0) break;
      if (ready == 0) {
        processEvents();
        continue;
      }
      ReadEvents(inotifyFd);
    }
    syslogger::Info("Stopping directory watch");
  }

  void ReadEvents(int inotifyFd) {
    alignas(inotify_event) char buf[16 * 1024];
    const ssize_t n = ::read(inotifyFd, buf, sizeof buf);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        syslogger::Infof("error: %v from directory watcher: %s", "read: " + Reason(errno), dir_);
      }
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        syslogger::Infof("error: %v from directory watcher: %s", "fsnotify queue overflow", dir_);
        continue;
      }
      const unsigned op = KindsOf(ev->mask);
      if (op == 0) continue;
      const std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
      const std::string full = name.empty() ? dir_ : dir_ + "/" + name;
      syslogger::Info("Received directory watch event: ", utils::Sprintf("%q: %s", full, KindsText(op)));
      storeEvent(name, op);
    }
  }

  // Only the two settings files count; compared by name inside the watched
  // directory, however the path was written.
  void storeEvent(const std::string& name, unsigned op) {
    if (name.empty() || (name != BaseOf(path_) && name != "private.cfg")) return;
    std::lock_guard lk(eventsLock_);
    eventsOp_ |= op;
    if (op & opCreate) eventsOp_ |= opWrite;
  }

  void processEvents() {
    std::vector<FileEventType> events;
    {
      std::lock_guard lk(eventsLock_);
      if (eventsOp_ & (opWrite | opChmod)) {
        syslogger::Notice("Modified file");
        events.push_back(FileEventType::FileModified);
      }
      if (eventsOp_ & opCreate) {
        syslogger::Info("Created file");
        events.push_back(FileEventType::FileCreated);
      }
      if (eventsOp_ & opRemove) {
        syslogger::Info("Deleted file");
        events.push_back(FileEventType::FileDeleted);
      }
      if (eventsOp_ & opRename) {
        syslogger::Info("Renamed file");
        events.push_back(FileEventType::FileRenamed);
      }
      eventsOp_ = 0;
    }
    for (FileEventType e : events) dispatchEvent(e);
  }

  void dispatchEvent(FileEventType e) {
    std::vector<FileEventCallback> handlers;
    {
      std::lock_guard lk(handlersLock_);
      handlers = eventHandlers_;
    }
    for (const auto& h : handlers) h(e);
  }

  const std::string path_;
  const std::string pathPrivate_;
  const std::string dir_;
  std::mutex eventsLock_;
  unsigned eventsOp_ = 0;
  std::mutex handlersLock_;
  std::vector<FileEventCallback> eventHandlers_;
  std::atomic<bool> cloudEnabled_{false};
  std::mutex watchLock_;
  std::unique_ptr<Watch> watch_;
  std::vector<std::unique_ptr<Watch>> retired_;
};

}  // namespace

std::string_view String(FileEventType t) {
  switch (t) {
    case FileEventType::FileModified: return "FileModified";
    case FileEventType::FileCreated: return "FileCreated";
    case FileEventType::FileDeleted: return "FileDeleted";
    case FileEventType::FileRenamed: return "FileRenamed";
  }
  return "";
}

std::string CfgModifyProgram() { return utils::DevicePath("/vlmr/bin/cfgModify"); }

utils::Expected<std::shared_ptr<ConfigFile>> NewConfigFile(const std::string& path) {
  auto file = std::make_shared<configFile>(path);
  const std::string pathPrivate = DirOf(path) + "/private.cfg";
  if (!isReadable(path)) return utils::Fail(utils::Sprintf("Failed to read file %s", path));
  if (!isReadable(pathPrivate)) return utils::Fail(utils::Sprintf("Failed to read file %s", pathPrivate));
  return file;
}

}  // namespace cfg
