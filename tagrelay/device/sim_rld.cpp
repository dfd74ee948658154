// The simulated device behind the device support library interface.
//
// Its state lives in files under /vlmr/sim/eip of the device tree
// (prefixed with $DEVICE_ROOT), so that tests and the demo can prepare it and
// look at what the program did:
//   diagnostic   the 149-byte diagnostic record (missing bytes read as zero);
//                the library keeps it open between reads and opens it anew
//                (created when missing) once it was replaced or removed: a
//                read sees a replacement within 20 ms, a change in place at
//                once
//   sms_inbox    received messages, 216-byte records one after the other
//   sms_sent     sent messages, 284-byte send records appended in order
//   send_fail    when present, sending fails
//   counters/    one decimal counter per action (init_diagnostic,
//                reset_diagnostic, clear_sms, reboot_module, tunnel_inhibit)
// Setting TAGRELAY_FOREGROUND=1 makes utilsDaemonize keep the process in the
// foreground (it still writes the pid file), for supervisors and tests that
// need the process's own exit status.
#include "device/rld.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "devpath.h"

namespace {

std::string SimPath(const std::string& name) { return tagrelay::DevicePath("/vlmr/sim/eip/" + name); }

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces path with data through a temporary file and a rename.
bool WriteAll(const std::string& path, const void* data, size_t size) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return false;
  return rename(tmp.c_str(), path.c_str()) == 0;
}

int CountAction(const char* name) {
  std::string dir = SimPath("counters");
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + name;
  long value = 0;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    if (std::fscanf(f, "%ld", &value) != 1) value = 0;
    std::fclose(f);
  }
  std::string text = std::to_string(value + 1) + "\n";
  return WriteAll(path, text.data(), text.size()) ? 0 : -1;
}

// The diagnostic record, opened (and created when missing) once and read in
// place for every request, kept clear of descriptors 0 to 2. An open record
// that has no name left was replaced or removed: the name is opened anew.
// Reads look at the name once per kNameCheck at most (under load they come
// by the ten thousand a second, and a record is seldom replaced); a reset
// looks every time, so that it never clears a record that was replaced.
constexpr auto kNameCheck = std::chrono::milliseconds(20);

int DiagnosticFile(bool everyTime) {
  static int fd = -1;
  static std::chrono::steady_clock::time_point checked;
  if (fd >= 0) {
    const auto now = std::chrono::steady_clock::now();
    if (!everyTime && now - checked < kNameCheck) return fd;
    checked = now;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    close(fd);
    fd = -1;
  }
  int opened = open(SimPath("diagnostic").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (opened < 0) return -1;
  fd = fcntl(opened, F_DUPFD_CLOEXEC, 3);
  close(opened);
  checked = std::chrono::steady_clock::now();
  return fd;
}

std::string pidFilePath;
pid_t pidFileOwner = -1;

void RemovePidFile() {
  if (getpid() == pidFileOwner) unlink(pidFilePath.c_str());
}

// Creates, locks and fills the pid file; the lock (kept for the life of the
// process) makes a second instance with the same pid file fail.
bool WritePidFile(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, 0) != 0 || dprintf(fd, "%d\n", getpid()) < 0) {
    close(fd);
    return false;
  }
  pidFilePath = path;
  pidFileOwner = getpid();
  std::atexit(RemovePidFile);
  return true;
}

void DetachStdio() {
  int null = open("/dev/null", O_RDWR);
  if (null < 0) return;
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  if (null > 2) close(null);
}

}  // namespace

extern "C" {

int utilsDaemonize(const char* pidFile, const char* /*programName*/) {
  const char* foreground = std::getenv("TAGRELAY_FOREGROUND");
  if (foreground != nullptr && std::strcmp(foreground, "1") == 0) return WritePidFile(pidFile) ? 0 : -1;

  // The starting process waits until the daemon has its pid file, so that a
  // failure shows in its exit status.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child < 0) {
    close(ready[0]);
    close(ready[1]);
    return -1;
  }
  if (child > 0) {
    close(ready[1]);
    char status = 1;
    ssize_t n;
    do n = read(ready[0], &status, 1);
    while (n < 0 && errno == EINTR);
    close(ready[0]);
    waitpid(child, nullptr, 0);
    if (n == 1 && status == 0) _exit(0);
    return -1;
  }
  close(ready[0]);
  setsid();
  pid_t daemon = fork();
  if (daemon != 0) _exit(daemon < 0 ? 1 : 0);
  bool ok = chdir("/") == 0 && WritePidFile(pidFile);
  char status = ok ? 0 : 1;
  ssize_t n;
  do n = write(ready[1], &status, 1);
  while (n < 0 && errno == EINTR);
  close(ready[1]);
  if (!ok) _exit(1);
  DetachStdio();
  return 0;
}

void utilsPrintHelp(const char* const* lines, int count) {
  for (int i = 0; i < count; ++i) std::printf("%s\n", lines[i]);
  std::fflush(stdout);
}

int eipInitDiagnostic(void) {
  DiagnosticFile(true);
  return CountAction("init_diagnostic");
}

int getIPAddress(const char* interfaceName, char* address, int addressSize) {
  if (interfaceName == nullptr || std::strlen(interfaceName) >= IFNAMSIZ || addressSize < INET_ADDRSTRLEN) return -1;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  ifreq request{};
  std::strncpy(request.ifr_name, interfaceName, IFNAMSIZ - 1);
  request.ifr_addr.sa_family = AF_INET;
  int rc = ioctl(s, SIOCGIFADDR, &request);
  close(s);
  if (rc != 0) return -1;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
  return inet_ntop(AF_INET, &in->sin_addr, address, static_cast<socklen_t>(addressSize)) ? 0 : -1;
}

int eipGetDiagnostic(uint8_t* record) {
  int fd = DiagnosticFile(false);
  if (fd < 0) return -1;
  ssize_t n;
  do n = pread(fd, record, RLD_DIAGNOSTIC_SIZE, 0);
  while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : 0;
}

int eipResetDiagnostic(modbus_mapping_t* /*mapping*/) {
  uint8_t zero[RLD_DIAGNOSTIC_SIZE] = {};
  int fd = DiagnosticFile(true);
  if (fd >= 0 && pwrite(fd, zero, sizeof zero, 0) != sizeof zero) return -1;
  return CountAction("reset_diagnostic");
}

int eipReadSms(uint8_t* record, int markRead) {
  std::string path = SimPath("sms_inbox");
  std::vector<uint8_t> inbox = ReadAll(path);
  if (inbox.size() < RLD_SMS_READ_SIZE) return -1;
  std::memcpy(record, inbox.data(), RLD_SMS_READ_SIZE);
  if (markRead != 0 && !WriteAll(path, inbox.data() + RLD_SMS_READ_SIZE, inbox.size() - RLD_SMS_READ_SIZE)) return -1;
  return 0;
}

int eipSendSms(const uint8_t* record) {
  if (access(SimPath("send_fail").c_str(), F_OK) == 0) return -1;
  int fd = open(SimPath("sms_sent").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ssize_t n;
  do n = write(fd, record, RLD_SMS_SEND_SIZE);
  while (n < 0 && errno == EINTR);
  close(fd);
  return n == RLD_SMS_SEND_SIZE ? 0 : -1;
}

int eipClearSms(modbus_mapping_t* /*mapping*/) {
  WriteAll(SimPath("sms_inbox"), "", 0);
  return CountAction("clear_sms");
}

int eipRebootModule(modbus_mapping_t* /*mapping*/) { return CountAction("reboot_module"); }

int eipSetTunnelInhibit(modbus_mapping_t* /*mapping*/) { return CountAction("tunnel_inhibit"); }

}  // extern "C"
