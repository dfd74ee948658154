// The service's control program, its command tool, the process table and
// the administration port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <re2/re2.h>
#include <thread>

#include "syslogger/syslogger.h"
#include "tunnel/bridge.h"
#include "utils/devpath.h"
#include "utils/process.h"
#include "utils/proclist.h"
#include "utils/readfile.h"
#include "utils/strconv.h"
#include "utils/thread.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

const std::string vpnBridge = "/sbin/vpnbridge";
const std::string vpnCmd = "/sbin/vpncmd";

std::string softEtherUrl() { return utils::Sprintf("127.0.0.1:%d", softEtherPort); }

struct expectation {
  const char* text;
  const char* error;
};

expectation expected(verifyCase c) {
  switch (c) {
    case verifyCase::vpnBridgeStart:
      return {"the softether vpn bridge service has been started.", "Failed to start VPN Bridge"};
    case verifyCase::vpnBridgeStop:
      return {"stopping the softether vpn bridge service ... softether vpn bridge service has been stopped.",
              "Failed to stop VPN Bridge"};
    case verifyCase::bridgeAlreadyStarted:
      return {"softether vpn bridge service has been already started. run the \"vpnbridge stop\" command to stop this "
              "service.",
              "Failed to verify start VPN Bridge Error"};
  }
  return {"", ""};
}

bool isErrAlreadyStarted(const std::string& output) {
  auto r = verifyCommand(output, verifyCase::bridgeAlreadyStarted);
  if (!r) {
    syslogger::Error("Error: ", r.error());
    return false;
  }
  return true;
}

// The process lookup's shared verdict, one lookup at a time.
std::mutex mutex;
std::string processName;
std::string processState = "unknown";

// "alive", "dead" or "unknown" for the first running process with
// processName ("dead" also when only ended ones have it); empty when none
// has it.
std::string findAndVerifyProcess() {
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    // Symbolic links (self, thread-self, net) are not walked into.
    if (e.is_directory(ec) && !e.is_symlink(ec)) dirs.push_back(e.path());
  }
  if (ec) {
    syslogger::Error("Failed to verify process", utils::Error(ec.message()));
    return "";
  }
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    const std::string status = dir.string() + "/status";
    if (!std::filesystem::is_regular_file(status, ec)) continue;
    auto pid = utils::ParseInt(dir.filename().string(), "strconv.Atoi");
    if (!pid) {
      syslogger::Error("Failed to get PID from path, error: ", pid.error());
      continue;
    }
    auto content = utils::ReadWholeFile(status);
    if (!content) {
      syslogger::Errorf("Failed to read from %s: %v", status, content.error());
      continue;
    }
    std::string first = content->substr(0, content->find('\n'));
    if (first.size() < 6 || first.substr(6) != processName) continue;
    if (utils::StatusShowsEnded(*content)) {
      // The null signal reaches a zombie too: right after "vpnbridge stop"
      // the service is one until it is reaped, and is not running.
      processState = "dead";
      syslogger::Debugf("Process %s with PID %d is %s: ", processName, *pid, processState);
      continue;
    }
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM) {
      processState = "alive";
    } else if (errno == ESRCH) {
      processState = "dead";
    } else {
      processState = "unknown";
    }
    syslogger::Debugf("Process %s with PID %d is %s: ", processName, *pid, processState);
    return processState;
  }
  return processState == "dead" ? processState : "";
}

}  // namespace

bool verifyOutput(const std::string& output, const std::string& expectedText) {
  std::string normalised;
  std::size_t start = 0;
  while (true) {
    auto nl = output.find('\n', start);
    if (start > 0) normalised += ' ';
    normalised += output.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::transform(normalised.begin(), normalised.end(), normalised.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  syslogger::Debug("vpncmd output: ", normalised);
  syslogger::Debug("expected is: ", expectedText);
  RE2 re(expectedText);
  bool matches = re.ok() && RE2::PartialMatch(normalised, re);
  syslogger::Debugf("output matches the expected: %v", matches);
  return matches;
}

utils::Status verifyCommand(const std::string& output, verifyCase c) {
  auto e = expected(c);
  if (!verifyOutput(output, e.text)) return utils::Fail(e.error);
  return {};
}

bool isProcessRunning(const std::string& name) {
  std::lock_guard lk(mutex);
  processName = name;
  bool alive = findAndVerifyProcess() == "alive";
  processName.clear();
  processState = "unknown";
  return alive;
}

bool isPortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      open = err == 0;
    }
  }
  ::close(fd);
  return open;
}

bool bridgeReady() {
  for (int i = 0; i < 10; ++i) {
    if (isPortOpen(softEtherPort)) {
      syslogger::Info("Bridge ready to be configured");
      return true;
    }
    std::this_thread::sleep_for(1s);
  }
  syslogger::Error("Bridge not listening yet");
  return false;
}

utils::Status startVPNbridge(std::chrono::milliseconds limit) {
  if (!isProcessRunning("vpnbridge")) {
    auto run = utils::RunFor({utils::DevicePath(vpnBridge), "start"}, limit);
    if (!run.status) {
      syslogger::Error("Failed to execute VPN bridge start command: ", run.status.error());
      return run.status;
    }
    if (!verifyCommand(run.output, verifyCase::vpnBridgeStart)) {
      if (isErrAlreadyStarted(run.output)) {
        syslogger::Notice("Ignoring error ... VPN Bridge was already running");
        return {};
      }
      syslogger::Error("Failed to Start VPN bridge: ", run.output);
    }
  }
  if (!bridgeReady()) {
    syslogger::Error("VPN Bridge is not yet ready");
    return utils::Fail("Failed to start the VPN Bridge");
  }
  syslogger::Notice("Started VPN Bridge successfully ");
  return {};
}

utils::Status stopVPNbridge(std::chrono::milliseconds limit) {
  auto run = utils::RunFor({utils::DevicePath(vpnBridge), "stop"}, limit);
  if (!run.status) {
    syslogger::Error("Failed to stop the VPN bridge err: ", run.status.error());
    return run.status;
  }
  if (auto r = verifyCommand(run.output, verifyCase::vpnBridgeStop); !r) {
    syslogger::Error("Failed to stop VPN bridge: ", run.output);
    return r;
  }
  syslogger::Notice("Stopped VPN Bridge successfully ");
  return {};
}

utils::Expected<std::string> runCommands(const std::vector<std::string>& commands, std::chrono::milliseconds limit) {
  std::string input;
  for (const auto& c : commands) input += c + "\n";
  // The tool is fed as it reads, so one that reads its input only as it
  // runs cannot block the caller.
  auto run = utils::RunFor({utils::DevicePath(vpnCmd), softEtherUrl(), "/SERVER"}, limit, &input);
  if (!run.status) {
    const std::string& m = run.status.error().message;
    if (m.starts_with("exit status ")) return utils::Fail(utils::Sprintf("vpncmd error %d", std::stoi(m.substr(12))));
    if (m.starts_with("signal: ")) return utils::Fail(utils::Sprintf("vpncmd error %d", -1));
    if (m.starts_with("no end within ")) return utils::Fail("vpncmd: " + m);
    return std::unexpected(run.status.error());
  }
  return run.output;
}

}  // namespace tunnel
