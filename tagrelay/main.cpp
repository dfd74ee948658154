// tagrelay: serves the router's diagnostics, SMS functions and maintenance
// actions as Modbus TCP registers.
#include <getopt.h>
#include <signal.h>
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
volatile sig_atomic_t terminateRequested = 0;

void OnSignal(int signal) {
  switch (signal) {
    case SIGTERM:
      terminateRequested = 1;
      log::Write(LOG_DEBUG, "Received SIGTERM");
      break;
    case SIGUSR1:
      log::Write(LOG_DEBUG, "Received SIGUSR1");
      break;
    default:
      log::Write(LOG_WARNING, "Unhandled signal %s", strsignal(signal));
      break;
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

// Installs the handler and blocks both signals outside the select wait, so
// that a signal arriving while a request is served is not lost: it stays
// pending and interrupts the next wait. waitMask receives the mask to wait
// with.
void InstallSignals(sigset_t& waitMask) {
  struct sigaction action{};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGUSR1);
  if (sigaction(SIGTERM, &action, nullptr) != 0) {
    log::Write(LOG_ERR, "sigaction SIGTERM: %m");
    std::exit(1);
  }
  if (sigaction(SIGUSR1, &action, nullptr) != 0) {
    log::Write(LOG_ERR, "sigaction SIGUSR1: %m");
    std::exit(1);
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, &waitMask);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGUSR1);
}

int Run(Server& server, int port, const sigset_t& waitMask) {
  for (;;) {
    if (!InitServer(server, interfaceName, port)) {
      log::Write(LOG_ERR, "failed to initialize Modbus Server instance");
      return 1;
    }
    log::Write(LOG_INFO, "launching Modbus Server");
    if (Serve(server, waitMask) == ServeResult::kFailed) {
      log::Write(LOG_ERR, "an error occurred during Modbus Server operation");
      return 1;
    }
    if (terminateRequested) return 0;
    CloseAllConnections(server);
  }
}

}  // namespace

int main(int argc, char** argv) {
  log::Open();
  int port = ParseOptions(argc, argv);
  std::atexit(Cleanup);
  sigset_t waitMask;
  InstallSignals(waitMask);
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
  int status = Run(server, port, waitMask);
  CloseAllConnections(server);
  if (server.ctx != nullptr) modbus_free(server.ctx);
  FreeVirtualMapping(server.virt);
  std::exit(status);
}
