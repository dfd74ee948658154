#include "ini/ini.h"

#include <INIReader.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "syslogger/syslogger.h"
#include "utils/format.h"
#include "utils/readfile.h"
#include "utils/thread.h"

namespace ini {
namespace {

class fileDetails;

// Opened files and their callbacks, by file name.  Only the start-up task
// opens files and registers callbacks; the watch tasks read `updaters`
// under its mutex.
std::map<std::string, std::shared_ptr<fileDetails>> iniFiler;
std::map<std::string, std::vector<updateFunc>> updaters;
std::mutex updatersLock;

std::vector<updateFunc> CallbacksFor(const std::string& name) {
  std::lock_guard lk(updatersLock);
  auto it = updaters.find(name);
  return it == updaters.end() ? std::vector<updateFunc>{} : it->second;
}

class fileDetails : public IniFile {
 public:
  explicit fileDetails(std::string name) : fileName(std::move(name)) {}
  ~fileDetails() override {
    if (watcher_.Joinable()) {
      watcher_.RequestStop();
      watcher_.Join();
    }
    if (stopFd_ >= 0) close(stopFd_);  // after the watcher, which waits on it
  }

  std::string ReadKey(const std::string& section, const std::string& key,
                      const std::string& defaultVal) const override {
    std::shared_lock lk(lock);
    if (!cfg) return defaultVal;
    std::string v = cfg->Get(section, key, "");
    return v.empty() ? defaultVal : v;
  }

  void Register(updateFunc f) override {
    std::lock_guard lk(updatersLock);
    updaters[fileName].push_back(std::move(f));
  }

  utils::Status load() {
    {
      std::unique_lock lk(lock);
      // An empty file is what a write that found the disk full leaves:
      // no settings at all, as a missing file, so that start-up writes the
      // defaults again.
      auto content = utils::ReadWholeFile(fileName);
      auto parsed =
          content && !content->empty() ? std::make_unique<INIReader>(content->data(), content->size()) : nullptr;
      if (!parsed || parsed->ParseError() != 0) {
        // A file that no longer parses leaves no settings: callers get their defaults.
        cfg.reset();
        return utils::Fail(utils::Sprintf("Unable to load the file %s", fileName));
      }
      cfg = std::move(parsed);
    }
    if (!watch) keepWatch();
    return {};
  }

  void hold(const std::string& content) {
    std::unique_lock lk(lock);
    cfg = std::make_unique<INIReader>(content.data(), content.size());
  }

 private:
  void keepWatch() {
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return;
    if (inotify_add_watch(fd, fileName.c_str(), IN_MODIFY) < 0) {
      close(fd);
      return;
    }
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    watch = true;
    auto watch = [this, fd](std::stop_token st) {
      std::stop_callback wake(st, [this] { eventfd_write(stopFd_, 1); });
      char buf[4096] __attribute__((aligned(alignof(inotify_event))));
      while (!st.stop_requested()) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(p, 2, -1) <= 0 || p[1].revents) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        bool written = false;
        for (ssize_t off = 0; off < n;) {
          auto* ev = reinterpret_cast<inotify_event*>(buf + off);
          if (ev->mask & IN_MODIFY) written = true;
          off += sizeof(inotify_event) + ev->len;
        }
        if (!written) continue;
        (void)load();
        for (auto& f : CallbacksFor(fileName)) f();
      }
      close(fd);
    };
    watcher_ = utils::StartWhenPossible("ini-watch", watch, syslogger::TaskStartFailed);
  }

  std::string fileName;
  bool watch = false;
  std::unique_ptr<INIReader> cfg;
  mutable std::shared_mutex lock;
  int stopFd_ = -1;
  utils::Thread watcher_;
};

}  // namespace

utils::Expected<std::shared_ptr<IniFile>> NewIniFile(const std::string& fileName) {
  if (auto it = iniFiler.find(fileName); it != iniFiler.end()) return it->second;
  auto f = std::make_shared<fileDetails>(fileName);
  if (auto r = f->load(); !r) return std::unexpected(r.error());
  iniFiler[fileName] = f;
  return f;
}

std::shared_ptr<IniFile> HeldIniFile(const std::string& fileName, const std::string& content) {
  auto f = std::make_shared<fileDetails>(fileName);
  f->hold(content);
  iniFiler[fileName] = f;
  return f;
}

void ResetForTest() {
  iniFiler.clear();
  std::lock_guard lk(updatersLock);
  updaters.clear();
}

}  // namespace ini
