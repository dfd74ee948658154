#pragma once
// The bridge manager: owns the device's SoftEther VPN Bridge service.  It
// prepares the service once at start (listeners, the local bridge of hub
// "BRIDGE" to the tunnel interface) and opens and closes tunnels, each a
// cascade connection of that hub, keeping at most two of each kind.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "softether/softEtherProtocol/softEther.h"
#include "utils/error.h"

namespace tunnel {

struct CascadeConnection {
  std::string Name;
  // When it was opened, by the wall clock: kept in the state file, never
  // used to order the tunnels (that clock jumps).
  std::chrono::system_clock::time_point Created;
  bool IsPDN = false;
  bool operator==(const CascadeConnection&) const = default;
};

// What is persisted: the sra list, then the pdn list, each newest first.
struct State {
  std::vector<CascadeConnection> CascadeConnections;
  bool operator==(const State&) const = default;
};

class StateManager {
 public:
  virtual ~StateManager() = default;
  virtual utils::Expected<State> LoadState() = 0;
  virtual utils::Status SaveState(const State& state) = 0;
};

class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual utils::Status CloseAllTunnels() = 0;
  virtual utils::Status CloseTunnel(const std::string& name) = 0;
  virtual utils::Expected<bool> IsIdle() = 0;
  virtual utils::Status OpenTunnel(const std::string& name, bool pdn, const std::vector<std::string>& commands) = 0;
  virtual utils::Status RunCommands(const std::vector<std::string>& commands) = 0;
  virtual void Stop() = 0;
};

inline constexpr std::size_t maxSRA = 2;
inline constexpr std::size_t maxPDN = 2;
inline constexpr int softEtherPort = 443;
inline const std::string hubName = "BRIDGE";
inline const std::string ErrNotFound = "not found";

// How long each outside step of an operation may take before the step
// fails: a hung service or tool must not hold the tunnel requests up for
// good.  The bridge client's own limits are in softEther.h.
inline constexpr std::chrono::milliseconds controlLimit{30000};   // /sbin/vpnbridge start|stop
inline constexpr std::chrono::milliseconds commandsLimit{60000};  // /sbin/vpncmd with a command script

// What the manager does with the outside world; the defaults are the real
// service, its tools and its administration port.  Tests replace them.
struct Env {
  std::function<utils::Expected<std::unique_ptr<softEtherProtocol::Api>>()> login;  // InitSoftEtherConnection
  std::function<utils::Status()> start;                                        // startVPNbridge
  std::function<utils::Status()> stop;                                         // stopVPNbridge
  std::function<utils::Status(const std::vector<std::string>&)> run;           // runCommands
  std::chrono::milliseconds bridgeCheckPause{5000};                            // connectBridge's pause
  // The wall clock, for the creation times that the state file keeps.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};
Env DefaultEnv();

// Prepares the service on the given interface; once it succeeded, New may
// make bridges.
utils::Status SetUpBridge(const std::string& adapter);
utils::Status SetUpBridge(const std::string& adapter, const Env& env);

utils::Expected<std::unique_ptr<Bridge>> New(StateManager& stateManager);
utils::Expected<std::unique_ptr<Bridge>> New(StateManager& stateManager, Env env);

// The service's control program and command tool, the process table, the port.
utils::Status startVPNbridge(std::chrono::milliseconds limit = controlLimit);
utils::Status stopVPNbridge(std::chrono::milliseconds limit = controlLimit);
bool bridgeReady();
bool isPortOpen(int port);
// A process that has ended but is not yet reaped (a zombie) is not running.
bool isProcessRunning(const std::string& name);
utils::Expected<std::string> runCommands(const std::vector<std::string>& commands,
                                         std::chrono::milliseconds limit = commandsLimit);

enum class verifyCase { vpnBridgeStart, vpnBridgeStop, bridgeAlreadyStarted };
// The output check: lines joined with spaces, lower-cased, searched for the
// case's expected text (a regular expression).
utils::Status verifyCommand(const std::string& output, verifyCase c);
bool verifyOutput(const std::string& output, const std::string& expected);

// The set-up flag (set once by a successful SetUpBridge).
void setDone();
bool isDone();
void resetForTest();

}  // namespace tunnel
