// tagrelay: serves the router's diagnostics, SMS functions and maintenance
// actions as Modbus TCP registers.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devpath.h"
#include "device/rld.h"
#include "log.h"
#include "server.h"

namespace {

using namespace tagrelay;

const char* const kHelp[] = {
    "Velmora MODBUS TCP/IP Agent",
    "",
    "Velmora MODBUS TCP/IP Agent that processes MODBUS TCP requests.",
    "",
    "Usage: tagrelay --interface interface_name --port port_number",
    "",
    "  -I | --interface interface_name    - Interface to listen on",
    "\t\t\t\t\t\t\t\t\t  - Skip argument to listen on all",
    "  -p | --port                        - Port to listen on",
    "",
    "or     tagrelay --help",
    "",
    "  -h | --help                        - Displays this help message",
};

char* interfaceName = nullptr;
bool terminateRequested = false;

// Takes the signals waiting on signalFd, logging each.
void TakeSignals(int signalFd) {
  signalfd_siginfo info;
  while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGTERM) {
      terminateRequested = true;
      log::Write(LOG_DEBUG, "Received SIGTERM");
    } else if (info.ssi_signo == SIGUSR1) {
      log::Write(LOG_DEBUG, "Received SIGUSR1");
    }
  }
}

// Descriptors 0 to 2 that the process was started without are held by
// /dev/null before anything opens a descriptor: otherwise the log's or a
// client's socket would take one, standard error would write to a client,
// and the device read, which closes standard input around the library's
// call, would close that socket.
void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: fd itself.
    int null = open("/dev/null", O_RDWR);
    if (null > fd) close(null);
  }
}

void Cleanup() {
  log::Write(LOG_INFO, "performing resource cleanup");
  std::free(interfaceName);
  interfaceName = nullptr;
}

void PrintHelp() { utilsPrintHelp(kHelp, sizeof kHelp / sizeof kHelp[0]); }

// A decimal port number 1..65535, or 0.
int ParsePort(const char* text) {
  if (text == nullptr || !std::isdigit(static_cast<unsigned char>(*text))) return 0;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > 65535) return 0;
  return static_cast<int>(value);
}

int ParseOptions(int argc, char** argv) {
  static const option kLongOptions[] = {
      {"interface", required_argument, nullptr, 'i'},
      {"port", required_argument, nullptr, 'p'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  const char* portText = nullptr;
  opterr = 0;
  int option;
  while ((option = getopt_long(argc, argv, "i:p:h", kLongOptions, nullptr)) != -1) {
    switch (option) {
      case 'i':
        std::free(interfaceName);
        interfaceName = strdup(optarg);
        if (interfaceName == nullptr) {
          log::Write(LOG_DEBUG, "Unable to parse argument %s - malloc failed", optarg);
          std::exit(255);
        }
        break;
      case 'p':
        portText = optarg;
        break;
      case 'h':
        PrintHelp();
        std::exit(0);
      default:
        if (std::isprint(optopt)) {
          std::fprintf(stderr, "Unknown option `-%c'.\n", optopt);
        } else {
          std::fprintf(stderr, "Unknown option character `\\x%x'.\n", optopt);
        }
        std::exit(1);
    }
  }
  if (optind < argc) {
    PrintHelp();
    std::exit(1);
  }
  int port = ParsePort(portText);
  if (port == 0) {
    std::fprintf(stderr, "You must specify a valid listen port.");
    std::fprintf(stderr, "Try %s --help\n", argv[0]);
    std::exit(1);
  }
  return port;
}

// SIGTERM and SIGUSR1 are blocked and read from a signal descriptor that
// the serve loop watches: no handler runs at an unsafe moment, and a signal
// arriving while a request is served waits there for the loop.
int OpenSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    log::Write(LOG_ERR, "sigprocmask: %m");
    std::exit(1);
  }
  int fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    log::Write(LOG_ERR, "signalfd: %m");
    std::exit(1);
  }
  return fd;
}

int Run(Server& server, int port, int signalFd) {
  for (;;) {
    if (!InitServer(server, interfaceName, port)) {
      log::Write(LOG_ERR, "failed to initialize Modbus Server instance");
      return 1;
    }
    log::Write(LOG_INFO, "launching Modbus Server");
    if (Serve(server, signalFd) == ServeResult::kFailed) {
      log::Write(LOG_ERR, "an error occurred during Modbus Server operation");
      return 1;
    }
    TakeSignals(signalFd);
    if (terminateRequested) return 0;
    CloseAllConnections(server);
  }
}

}  // namespace

int main(int argc, char** argv) {
  HoldStandardDescriptors();
  log::Open();
  int port = ParseOptions(argc, argv);
  std::atexit(Cleanup);
  int signalFd = OpenSignals();
  if (utilsDaemonize(DevicePath("/var/run/tagrelay.pid").c_str(), "tagrelay") != 0) {
    log::Write(LOG_ERR, "Error daemonizing the current running process");
    std::exit(1);
  }
  eipInitDiagnostic();

  Server server;
  if (!CreateVirtualMapping(server.virt)) {
    log::Write(LOG_ERR, "failed to initialize Modbus Server memory map");
    std::exit(1);
  }
  int status = Run(server, port, signalFd);
  CloseAllConnections(server);
  if (server.ctx != nullptr) modbus_free(server.ctx);
  FreeVirtualMapping(server.virt);
  std::exit(status);
}
