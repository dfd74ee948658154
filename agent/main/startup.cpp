#include "main/startup.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>

#include "api/agentInfo.h"
#include "api/apiService.h"
#include "cfg/config.h"
#include "cfg/configFile.h"
#include "cfg/packetCaptureHandlers.h"
#include "conn/conn.h"
#include "conn/url.h"
#include "files/fileUploader.h"
#include "files/logFiles.h"
#include "gps/gps.h"
#include "main/cloudConnect.h"
#include "main/msgHandler.h"
#include "main/signals.h"
#include "schema/schema.h"
#include "softether/connection/log.h"
#include "stats/stats.h"
#include "syslogger/syslogger.h"
#include "term/service.h"
#include "tunnel/bridge.h"
#include "utils/devpath.h"
#include "utils/format.h"
#include "utils/process.h"
#include "utils/readfile.h"
#include "utils/thread.h"
#include "version/version.h"

namespace agentmain {
namespace {

constexpr const char* kModuleName = "Orvo-Agent ";
constexpr int64_t minWsTimeout = 10;

void PrintOut(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void PrintUsage(const Options& defaults) { std::fputs(Usage("agent", defaults).c_str(), stderr); }

// A start-up read of the store that failed (its tool failing or busy at
// boot) is made again after 2 s, then at doubling pauses of at most 320 s,
// until one succeeds, and `then` gets that read: without it the device
// stayed unmanaged and its settings unwatched until someone saved them.
// The task lives as long as the process (the agent ends with _exit).
void readAgainUntilRead(cfg::ConfigFile& store, std::function<void(const utils::Expected<cfg::ConfigMap>&)> then) {
  auto st = utils::StartDetached("cfg-reread", [&store, then = std::move(then)] {
    for (auto pause = std::chrono::seconds(2);; pause = std::min(pause * 2, std::chrono::seconds(320))) {
      std::this_thread::sleep_for(pause);
      auto read = store.Read();
      if (!read) continue;
      then(read);
      return;
    }
  });
  if (!st) syslogger::Error("Failed to start a task: ", st.error());
}

}  // namespace

namespace {

constexpr const char* kDefaultIni = "[Stats]\nStatsFrequency = 300";

// Where a rename puts the file that `path` names: through a symbolic link
// to the file it points at, as a write to the name would.
std::string renameTarget(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string target = real;
  std::free(real);
  return target;
}

std::string parentDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int addDefaultIniFile(const std::string& path) {
  syslogger::Info("Creating the default Ini File");
  // Written beside the file and renamed over it: a write that fails (a
  // full disk) leaves the file as it was, never empty or cut short.
  const std::string target = renameTarget(path);
  const std::string tmp = target + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    syslogger::Error("FAILED to create file: ", utils::SysError("open", path, err));
    return err;
  }
  ::fchmod(fd, 0666);
  const std::string_view content = kDefaultIni;
  std::size_t written = 0;
  int err = 0;
  const char* failed = nullptr;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      failed = "write";
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno, failed = "sync";
  if (::close(fd) != 0 && err == 0) err = errno, failed = "close";
  if (err != 0) {
    ::unlink(tmp.c_str());
    syslogger::Error("FAILED to write string: ", utils::SysError(failed, path, err));
    return err;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    syslogger::Error("FAILED to create file: ", utils::SysError("rename " + tmp, target, err));
    return err;
  }
  if (int dir = ::open(parentDirectory(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  syslogger::Debug("Number of bytes written to file: ", static_cast<int64_t>(written));
  return 0;
}

utils::Expected<std::shared_ptr<ini::IniFile>> readIniFile(const std::string& path) {
  auto f = ini::NewIniFile(path);
  if (f) return f;
  syslogger::Warningf("INI file not found - adding default file: %v", f.error());
  const int writeErr = addDefaultIniFile(path);
  f = ini::NewIniFile(path);
  if (f) return f;
  if (writeErr == ENOSPC || writeErr == EDQUOT || writeErr == EFBIG) {
    // A full flash must not keep the agent from its manager, who may be
    // the one to make room: it runs on the defaults, which the next start
    // writes.
    syslogger::Warning("No room for the settings file: running on the default settings");
    return ini::HeldIniFile(path, kDefaultIni);
  }
  syslogger::Error("FAILED to add and read INI file err: ", f.error());
  return utils::Fail(utils::Sprintf("FAILED to add and read INI file err: %v", f.error()));
}

utils::Expected<TlsSetup> getTlsConfig(const std::string& certPath, bool insecure) {
  // A directory, for one, opens but cannot be read: that is a failure too.
  auto content = utils::ReadWholeFile(certPath);
  if (!content) return std::unexpected(content.error());
  return TlsSetup{utils::TlsConfig(*content, insecure), *content};
}

std::string getPrimaryMacAddress() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", "eth0");
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    syslogger::Warningf("Unable to get interface eth0: %s", "route ip+net: no such network interface");
    return "";
  }
  const auto* b = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
  bool any = false;
  for (int i = 0; i < 6; ++i) any = any || b[i] != 0;
  if (!any) return "";
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return mac;
}

std::string DeriveEndpoint(const std::string& url, const std::string& path) {
  auto pos = url.find("/manager");
  if (pos == std::string::npos) return url;
  return url.substr(0, pos) + path + url.substr(pos + 8);
}

// The VPN bridge set-up, unless tunnels are off: whether tunnels can be set up.
bool setUpTunnels(const Options& o) {
  if (o.noTunnel) {
    syslogger::Info("Skipping tunnel setup");
    return false;
  }
  syslogger::Info("Setting up SoftEther bridge...");
  if (auto r = tunnel::SetUpBridge(o.tunnelInterfacePort); !r) {
    syslogger::Errorf("Failed to set up SoftEther bridge: %v", r.error());
    return false;
  }
  syslogger::Info("SoftEther bridge configured successfully.");
  return true;
}

int Run(const std::vector<std::string>& args) {
  // 1. Options and environment.
  Options defaults;
  Options o;
  ParseResult parsed = ParseOptions(args, o, &std::getenv);
  {
    // The summary shows the defaults in force after the environment.
    std::vector<std::string> none;
    ParseOptions(none, defaults, &std::getenv);
  }
  if (parsed.kind == ParseResult::kHelp) {
    PrintUsage(defaults);
    return 2;
  }
  if (parsed.kind == ParseResult::kError) {
    std::fputs((parsed.error + "\n").c_str(), stderr);
    PrintUsage(defaults);
    return 2;
  }

  // 2-3. Logging.
  std::unique_ptr<syslogger::LineLogger> stdLogger;
  if (o.logstdout) stdLogger = std::make_unique<syslogger::LineLogger>(syslogger::LineLogger{kModuleName, false, stdout});
  syslogger::InitLogger(kModuleName, std::move(stdLogger), false);
  connection::SetLogSink(&syslogger::Emit);

  // 4. Version.
  version::VersionInfo info = version::Current();
  if (o.version) {
    PrintOut(info.String() + "\n");
    return 0;
  }

  // 5. Agent info file.
  api::ApiInit();

  // 6. Settings file.  The built-in default lives on the device; a path
  // given explicitly is used as it is.
  if (o.ini == Options{}.ini) o.ini = utils::DevicePath(o.ini);
  auto iniFile = readIniFile(o.ini);
  if (!iniFile) {
    PrintOut(utils::Sprintf("Failed to read ini file, err: %v", iniFile.error()));
    return 0;
  }

  // 7-8. Required options and the serial number.
  if (o.db.empty() || o.url.empty() || o.cert.empty()) {
    PrintOut("Missing required parameters [--cert, --db, --url]\n");
    PrintUsage(defaults);
    return 0;
  }
  if (o.sn.empty()) o.sn = getPrimaryMacAddress();
  if (o.sn.empty()) {
    PrintOut("A serial number is required\n");
    PrintUsage(defaults);
    return 0;
  }

  // 9-11. What we run with, the URL and TLS.
  syslogger::Noticef("SERIAL_NUMBER = %s", o.sn);
  syslogger::Noticef("AGENT_DB = %s", o.db);
  syslogger::Noticef("AGENT_SERVER_URL = %s", o.url);
  syslogger::Noticef("LATITUDE = %f", o.latitude);
  syslogger::Noticef("LONGITUDE = %f", o.longitude);
  syslogger::Noticef("Version = %s", info.String());
  if (auto u = conn::ValidateUrl(o.url); !u) syslogger::Errorf("Invalid URL %s: %v", o.url, u.error());
  auto tls = getTlsConfig(o.cert, o.insecure);
  if (!tls) {
    syslogger::Errorf("Invalid TLS configuration: %s", tls.error());
    return 0;
  }

  // Out of memory, the OOM killer is to take a capture or a shell's
  // command before the agent.  Not possible without privileges: it then
  // runs as it is.
  if (auto st = utils::SetOwnOomScoreAdj(kAgentOomScoreAdj); !st) {
    syslogger::Warningf("Cannot lower the agent's OOM score: %v", st.error());
  }
  // A capture an earlier agent left running would hold the capture slot.
  // Finding one reads every process's command line: that runs beside the
  // store's first read, which mostly waits for the store's tool, and ends
  // before any service starts.
  auto leftOverCaptures = utils::StartThread("captures", [] { cfg::EndLeftOverCaptures(); });
  if (!leftOverCaptures) cfg::EndLeftOverCaptures();

  // 12. Configuration store.
  auto store = cfg::NewConfigFile(o.db);
  if (!store) {
    syslogger::Errorf("Failed to open config file %s: %v", o.db, store.error());
    return 0;
  }
  cfg::ConfigFile& configFile = **store;

  // 13. Local status interface; its result is not checked.
  (void)api::StartApiService(o.api);

  // 14-16. Manager connection and system facts.
  if (o.wsTimeout < minWsTimeout) {
    syslogger::Errorf("Requested WebSocket timeout too small, clamping to %d seconds...", minWsTimeout);
    o.wsTimeout = minWsTimeout;
  }
  auto connection = conn::NewConnection(o.url, tls->config, static_cast<int>(o.wsTimeout));
  auto system = sys::NewSystem(o.sn, o.tenant, o.latitude, o.longitude, static_cast<int>(o.wsTimeout));

  // The store as it is now, read once for every service that starts from it:
  // each read runs the store's tool twice, and start-up used to read it four
  // times before the first dial.  Later reads (after a change of the files or
  // a SetConfiguration) still go to the store.
  const auto current = configFile.Read();
  if (leftOverCaptures) leftOverCaptures->Join();

  // 17. Configuration service; it starts the store's watch.  Its result is not checked.
  auto config = cfg::NewConfig(*store, *system, connection->Send);
  const bool configStarted = static_cast<bool>(config->Start(current));

  // 18. GPS, when asked for.
  std::unique_ptr<gps::Service> gpsService;
  if (o.gps) {
    gpsService = gps::NewService(*config);
    gpsService->Start();
  }

  // 19-20. The VPN bridge, then the tunnel requests whatever its set-up gave.
  bool canSetupTunnel = setUpTunnels(o);
  config->InitTunnelHandler();

  // 21. Statistics notifier, on a task of its own.
  auto statistics = stats::NewStats(*system, *connection, *iniFile, *config, canSetupTunnel);
  utils::Thread statsTask = utils::StartWhenPossible(
      "stats", [&statistics](std::stop_token st) { statistics->StartNotifications(st); }, syslogger::TaskStartFailed);

  // 22. Endpoints of the file-stream and terminal sessions.
  std::string flagFiles = DeriveEndpoint(o.url, "/files");
  syslogger::Debugf("flagFiles: %s", flagFiles);
  std::string flagTerm = DeriveEndpoint(o.url, "/streams");
  syslogger::Debugf("flagTerm: %s", flagTerm);
  auto terminal = term::NewService(flagTerm, tls->cert, o.insecure, *system, connection->Send,
                                   term::LimitsFromEnvironment());

  // 23-25. Avro schemas, the log-file list and the file-stream service.
  if (auto st = schema::Initialize(); !st) syslogger::Errorf("Failed to initialize Avro schema: %v", st.error());
  files::InitLogFiles(configFile, current);
  auto fileUploader = files::NewFileUploader(flagFiles, connection->Send, *system, tls->config, cfg::PCFileNameToFetch);

  // 27. Request dispatcher.
  auto handler = newMessageHandler(
      Services{config.get(), system.get(), statistics.get(), terminal.get(), fileUploader.get()}, *connection);
  utils::Thread dispatcher = utils::StartWhenPossible("dispatcher", [&handler] { handler->Start(); },
                                                       syslogger::TaskStartFailed);

  // 28-29. RMDU setting and cloud-connect control.
  setRMDU(current, *connection);
  auto cloudAgain = handleCloudConnectChange(configFile, current, *system, *connection);
  if (!current) {
    readAgainUntilRead(configFile, [&, configStarted, cloudAgain](const utils::Expected<cfg::ConfigMap>& read) {
      // The service's start also starts the store's watch, which serves
      // every later change.
      if (!configStarted) {
        if (auto st = config->Start(read); !st)
          syslogger::Error("Failed to start the configuration service: ", st.error());
      }
      setRMDU(read, *connection);
      cloudAgain(read);
    });
  }

  // 30. Connection events: registration after every connect.
  utils::Thread events = StartConnectionEvents(*connection, *handler, [&terminal] { terminal->KillAllSessions(); });

  // 31. The command loop, for the life of the process.
  connection->Start();
}

}  // namespace agentmain
