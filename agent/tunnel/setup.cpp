// Preparing the service once at start: port 443 its only listener, and the
// hub "BRIDGE" joined to the tunnel interface by a local bridge.
#include <thread>

#include "syslogger/syslogger.h"
#include "tunnel/bridge.h"
#include "tunnel/connect.h"

namespace tunnel {
namespace {

utils::Status connectBridge(softEtherProtocol::Api& api, const std::string& adapter, const Env& env) {
  if (auto r = api.AddLocalBridge(hubName, adapter, false); !r) return r;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(env.bridgeCheckPause);
    auto bridges = api.EnumLocalBridge();
    if (!bridges) return std::unexpected(bridges.error());
    for (const auto& b : *bridges)
      if (b.Online && b.Active) return {};
  }
  return utils::Fail("Bridge is not up.");
}

}  // namespace

Env DefaultEnv() {
  Env env;
  env.login = [] { return softEtherProtocol::InitSoftEtherConnection(utils::Sprintf("127.0.0.1:%d", softEtherPort)); };
  env.start = [] { return startVPNbridge(); };
  env.stop = [] { return stopVPNbridge(); };
  env.run = [](const std::vector<std::string>& commands) -> utils::Status {
    auto r = runCommands(commands);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  return env;
}

utils::Status SetUpBridge(const std::string& adapter) { return SetUpBridge(adapter, DefaultEnv()); }

utils::Status SetUpBridge(const std::string& adapter, const Env& env) {
  auto api = apiConnect(env);
  if (!api) return std::unexpected(api.error());
  if (auto r = (*api)->ConfigureListeners({static_cast<std::uint16_t>(softEtherPort)}); !r) {
    syslogger::Warningf("Could not disable unneeded VPN ports: %v", r.error());
  } else {
    syslogger::Notice("Blocked VPN ports which are not needed");
  }
  if (auto r = connectBridge(**api, adapter, env); !r) {
    syslogger::Errorf("Bridge setup failed, tunnel cannot be created: %v", r.error());
    return r;
  }
  api->Close();
  (void)env.stop();
  setDone();
  return {};
}

}  // namespace tunnel
