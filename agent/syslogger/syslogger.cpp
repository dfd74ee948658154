#include "syslogger/syslogger.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "utils/devpath.h"

namespace syslogger {
namespace {

constexpr int kFacilitySyslog = 5;
constexpr size_t maxCharacterForSyslog = 200;

// Connection to the local system log.  Sends are serialised by its mutex;
// each has a 20 ms deadline and a failed one is retried once on a fresh
// connection, so logging never holds the agent up for long.
class SyslogWriter {
 public:
  explicit SyslogWriter(std::string tag) : tag_(std::move(tag)) {}
  ~SyslogWriter() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Connect() {
    std::lock_guard lk(mu_);
    return ConnectLocked();
  }

  void Write(int severity, const std::string& msg) {
    std::string rec = Record(severity, msg);
    std::lock_guard lk(mu_);
    if (fd_ >= 0 && Send(rec)) return;
    if (ConnectLocked()) Send(rec);
  }

 private:
  std::string Record(int severity, const std::string& msg) const {
    std::string rec = "<" + std::to_string(kFacilitySyslog * 8 + severity) + ">" + utils::LocalTime("%b %e %H:%M:%S") +
                      " " + tag_ + "[" +
                      std::to_string(::getpid()) + "]: " + msg;
    if (rec.empty() || rec.back() != '\n') rec += '\n';
    return rec;
  }

  bool Send(const std::string& rec) {
    ssize_t n = ::send(fd_, rec.data(), rec.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(rec.size());
  }

  bool ConnectLocked() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      for (const char* p : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
        std::string path = utils::DevicePath(p);
        sockaddr_un addr{};
        if (path.size() >= sizeof addr.sun_path) continue;
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, path.size());
        int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        timeval tv{0, 20000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          fd_ = fd;
          return true;
        }
        ::close(fd);
      }
    }
    return false;
  }

  std::mutex mu_;
  int fd_ = -1;
  std::string tag_;
};

struct State {
  std::unique_ptr<SyslogWriter> syslog;
  std::unique_ptr<LineLogger> stdLogger;
  bool split = false;
  // Set once the fields above are; read before them. The agent's signal
  // task starts before the logger is made and logs when SIGTERM comes,
  // perhaps while it is being made.
  std::atomic<bool> ready{false};
};

State& state() {
  static State s;
  return s;
}

std::mutex callStackLock;
std::mutex stdoutLock;

std::string BaseName(const char* file) {
  std::string_view f = file ? file : "";
  if (f.empty()) return "???";
  auto slash = f.rfind('/');
  return std::string(slash == std::string_view::npos ? f : f.substr(slash + 1));
}

// "file:line " of the code that called the level function.
std::string getFileInfo(const std::source_location& loc) {
  std::lock_guard lk(callStackLock);
  std::string file = BaseName(loc.file_name());
  unsigned line = loc.line();
  if (file == "???") line = 0;
  return file + ":" + std::to_string(line) + " ";
}

std::string DateTime() { return utils::LocalTime("%Y/%m/%d %H:%M:%S"); }

void WriteLine(const LineLogger& l, const std::source_location& loc, const std::string& s) {
  std::string line = l.prefix;
  if (l.withDateTime) line += DateTime() + " ";
  std::string fi = getFileInfo(loc);
  fi.back() = ':';
  line += fi + " " + s;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lk(stdoutLock);
  std::fwrite(line.data(), 1, line.size(), l.out);
  std::fflush(l.out);
}

void logMessage(const std::string& s, int priority, const std::source_location& loc) {
  State& st = state();
  if (st.syslog) {
    st.syslog->Write(priority, getFileInfo(loc) + s);
  } else if (st.stdLogger) {
    WriteLine(*st.stdLogger, loc, s);
  }
}

void printSplitLog(const std::string& s, int priority, const std::source_location& loc) {
  if (s.size() <= maxCharacterForSyslog) {
    logMessage(s, priority, loc);
    return;
  }
  logMessage("*Start -->", priority, loc);
  size_t pos = 0;
  while (s.size() - pos > maxCharacterForSyslog) {
    logMessage(" -- " + s.substr(pos, maxCharacterForSyslog) + " -- ", priority, loc);
    pos += maxCharacterForSyslog;
  }
  logMessage(s.substr(pos) + " <-- END*", priority, loc);
}

void makeLogger(State& st, const std::string& moduleName, std::unique_ptr<LineLogger> logger, bool splitLogLines) {
  st.split = splitLogLines;
  if (logger) {
    st.stdLogger = std::move(logger);
    return;
  }
  auto writer = std::make_unique<SyslogWriter>(moduleName);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (writer->Connect()) {
      st.syslog = std::move(writer);
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::string err = "Failed to create a new logger: Unix syslog delivery error\n";
  std::fputs((DateTime() + " " + err).c_str(), stderr);
  st.stdLogger = std::make_unique<LineLogger>(LineLogger{moduleName, true, stdout});
}

}  // namespace

void InitLogger(const std::string& moduleName, std::unique_ptr<LineLogger> logger, bool splitLogLines) {
  State& st = state();
  makeLogger(st, moduleName, std::move(logger), splitLogLines);
  st.ready.store(true, std::memory_order_release);
}

void ResetForTest() {
  State& st = state();
  st.ready.store(false, std::memory_order_relaxed);
  st.syslog.reset();
  st.stdLogger.reset();
  st.split = false;
}

void Emit(int severity, const std::source_location& loc, std::string message) {
  if (!state().ready.load(std::memory_order_acquire)) return;
  if (state().split) {
    printSplitLog(message, severity, loc);
  } else {
    logMessage(message, severity, loc);
  }
}

void DefaultLog(const std::source_location& loc, std::string message) {
  State& st = state();
  if (st.ready.load(std::memory_order_acquire) && st.syslog) {
    std::string fi = getFileInfo(loc);
    fi.back() = ':';
    st.syslog->Write(kNotice, DateTime() + " " + fi + " " + message);
  } else {
    if (message.empty() || message.back() != '\n') message += '\n';
    std::lock_guard lk(stdoutLock);
    std::fputs(message.c_str(), stderr);
  }
}

}  // namespace syslogger
