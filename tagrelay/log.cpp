#include "log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "devpath.h"

namespace tagrelay::log {
namespace {

constexpr const char* kIdentity = "tagrelay";
constexpr int kOptions = LOG_PID | LOG_CONS | LOG_NDELAY;
constexpr int kFacility = LOG_DAEMON;

bool useDeviceSocket = false;
int deviceSocket = -1;

void ConnectDeviceSocket() {
  if (deviceSocket >= 0) close(deviceSocket);
  deviceSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (deviceSocket < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = DevicePath("/dev/log");
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(deviceSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(deviceSocket);
    deviceSocket = -1;
  }
}

// Replaces every %m of format with the error text (other % sequences stay).
std::string ExpandErrno(const char* format, int savedErrno) {
  std::string out;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      out += "%%";
      ++p;
    } else if (p[0] == '%' && p[1] == 'm') {
      for (const char* e = std::strerror(savedErrno); *e != '\0'; ++e) {
        out += *e;
        if (*e == '%') out += '%';
      }
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

void WriteDevice(int priority, const char* format, va_list args, int savedErrno) {
  char message[1024];
  std::vsnprintf(message, sizeof message, ExpandErrno(format, savedErrno).c_str(), args);
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  char record[1200];
  int length = std::snprintf(record, sizeof record, "<%d>%s %s[%d]: %s", kFacility | LOG_PRI(priority), stamp,
                             kIdentity, static_cast<int>(getpid()), message);
  if (length < 0) return;
  size_t size = std::min(static_cast<size_t>(length), sizeof record - 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (deviceSocket < 0 || attempt > 0) ConnectDeviceSocket();
    if (deviceSocket >= 0 && send(deviceSocket, record, size, MSG_NOSIGNAL) >= 0) return;
  }
  // The log is unavailable: fall back to the console, as LOG_CONS does.
  int console = open(DevicePath("/dev/console").c_str(), O_WRONLY | O_NOCTTY | O_APPEND | O_CLOEXEC);
  if (console >= 0) {
    dprintf(console, "%s\r\n", record);
    close(console);
  }
}

}  // namespace

void Open() {
  const char* root = std::getenv("DEVICE_ROOT");
  useDeviceSocket = root != nullptr && *root != '\0';
  if (useDeviceSocket) {
    ConnectDeviceSocket();
  } else {
    openlog(kIdentity, kOptions, kFacility);
  }
}

void Write(int priority, const char* format, ...) {
  int savedErrno = errno;
  va_list args;
  va_start(args, format);
  if (useDeviceSocket) {
    WriteDevice(priority, format, args, savedErrno);
  } else {
    errno = savedErrno;
    vsyslog(priority, format, args);
  }
  va_end(args);
  errno = savedErrno;
}

}  // namespace tagrelay::log
