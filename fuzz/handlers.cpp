// The manager's requests through the dispatcher and the configuration
// service's handlers over an in-memory store: each type reaches its handler
// and nothing else, every handled request is answered, and the change and
// difference reports over the data agree.
#include <memory>

#include "cfg/configHandlers.h"
#include "cfg/generator.h"
#include "conn/conn.h"
#include "fuzz/agent_env.h"
#include "fuzz/fuzz.h"
#include "main/msgHandler.h"
#include "msg/message.h"
#include "sys/system.h"

namespace {

// An in-memory store with the router's usual settings.
class FakeStore : public cfg::ConfigFile {
 public:
  // Public, so the checks can copy these starting settings straight from a fresh FakeStore; the
  // diff check at the end compares against them.
  cfg::ConfigMap data = {
      {"system", {{"name", "rld50"}, {"ntpenable", "1"}}},
      {"lan", {{"ipaddr", "192.168.1.1"}, {"netmask", "255.255.255.0"}}},
      {"web", {{"port", "443"}, {"pass", "enc:61646d696e"}, {"uname", "admin"}}},
      {"agent", {{"cloudmanaged", "true"}}},
      {"gps", {{"enabled", "0"}}},
  };
  void AddEventHandler(cfg::FileEventCallback) override {}
  // Stays true for the whole run, because SetCloudConnectStatus ignores its argument.
  bool IsCloudConnectEnabled() const override { return true; }
  utils::Expected<cfg::ConfigMap> Read() override { return data; }
  void SetCloudConnectStatus(bool) override {}
  void StartWatch() override {}
  void StopWatch() override {}
  utils::Status Write(const cfg::ConfigMap& config) override {
    // The whole map is replaced, not merged, so a later Read returns just what was last written.
    data = config;
    return {};
  }
};

class FakeSystem : public sys::System {
 public:
  // Counted instead of acted on. The routing check turns a count above zero into the word "reboot"
  // or "reset".
  int reboots = 0;
  int resets = 0;
  std::string GetSerialNumber() const override { return "RL5021340012"; }
  sys::SystemInfo GetSystemInfo() const override { return {}; }
  nlohmann::json GetSystemInfoAsMap() const override { return nlohmann::json::object(); }
  utils::ChanPtr<bool> InterfaceState() override { return utils::MakeChan<bool>(); }
  utils::Status Reboot() override {
    ++reboots;
    return {};
  }
  utils::Status ResetCellStats() override {
    ++resets;
    return {};
  }
};

// Notes which request a handler was given.
class RecordingConfig : public cfg::Config {
 public:
  // Holds the name left by the last handler called. Empty means that no handler ran, which is what
  // ExpectedRoute returns for a type without a route.
  std::string called;
  uint64_t AddHandler(cfg::ConfigModifiedCallback) override { return 0; }
  void Get(const msg::DeviceMessage&) override { called = "Get"; }
  utils::ChanPtr<bool> GetActivationInfo() override { return utils::MakeChan<bool>(1); }
  utils::Expected<std::string> GetValue(const std::string&, const std::string&) override {
    return utils::Fail("not found");
  }
  void HandleExecuteCommand(const msg::DeviceMessage&) override { called = "ExecuteCommand"; }
  void HandleFirmwareUpgradeRequest(const msg::DeviceMessage&) override { called = "UpdateFirmware"; }
  void HandleGetLogs(const msg::DeviceMessage&) override { called = "GetLogs"; }
  void HandleKeyMessage(const msg::DeviceMessage&) override { called = "SetActivation"; }
  void HandleSetTime(const msg::DeviceMessage&) override { called = "SetTime"; }
  // Opening and closing share one name, so ExpectedRoute maps both tunnel types to it.
  void HandleTunnelOperation(const msg::DeviceMessage&, msg::MessageType) override { called = "Tunnel"; }
  void InitTunnelHandler() override {}
  void RemoveHandler(uint64_t) override {}
  utils::Status SetGPSState(double, double, std::chrono::sys_seconds) override { return {}; }
  void Set(const msg::DeviceMessage&) override { called = "Set"; }
  utils::Status Start(const utils::Expected<cfg::ConfigMap>&) override { return {}; }
};

// These strings must equal the names RecordingConfig stores and the words added for the FakeSystem
// counters. A type without a case falls to the empty string, so a newly routed type needs a case
// here or its first input fails the check.
std::string ExpectedRoute(msg::MessageType t) {
  using T = msg::MessageType;
  switch (t) {
    case T::GetConfiguration: return "Get";
    case T::SetConfiguration: return "Set";
    case T::SetActivation: return "SetActivation";
    case T::SetTime: return "SetTime";
    case T::ExecuteRemoteCommand: return "ExecuteCommand";
    case T::GetLogs: return "GetLogs";
    case T::UpdateFirmware: return "UpdateFirmware";
    case T::OpenTunnel:
    case T::CloseTunnel: return "Tunnel";
    case T::Reboot: return "reboot";
    case T::ResetCellStats: return "reset";
    default: return "";
  }
}

conn::Conn& Connection() {
  // Built on the first call and kept for later inputs, so every router in this process shares the
  // one connection.
  static conn::Conn c("wss://127.0.0.1:9/", utils::TlsConfig(), 5);
  return c;
}

// The configuration a SetConfiguration applies, as the handler reads the
// data (sections of string values only).
cfg::ConfigMap DataAsConfig(const nlohmann::json& data) {
  cfg::ConfigMap out;
  if (!data.is_object()) return out;
  for (const auto& [section, keys] : data.items()) {
    if (!keys.is_object()) continue;
    // A section comes into being with its first string value. For
    // {"lan":{"netmask":"x","mtu":1500},"gps":{"enabled":0}} the result is lan with netmask alone;
    // gps is absent, not empty.
    for (const auto& [key, value] : keys.items())
      if (value.is_string()) out[section][key] = value.get<std::string>();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  (void)fuzz::AgentEnv();
  auto decoded = msg::DeviceMessage::FromJson(text);
  // Text that does not decode is no finding; the checks below need a decoded request.
  if (!decoded) return 0;
  const msg::DeviceMessage& req = *decoded;

  // Routing: each type reaches its handler and nothing else.
  {
    // The two fakes are declared before the router that gets their addresses, so they are
    // destroyed after it.
    RecordingConfig config;
    FakeSystem system;
    agentmain::msgHandler router({&config, &system, nullptr}, Connection());
    router.handleMessage(req);
    // The parts are joined so that an extra action shows up. A Reboot request gives "" plus
    // "reboot", which matches; a SetTime that also rebooted would give "SetTimereboot" and fail.
    std::string routed = config.called;
    if (system.reboots) routed += "reboot";
    if (system.resets) routed += "reset";
    if (routed != ExpectedRoute(req.Type))
      fuzz::Fail("type " + std::string(msg::String(req.Type)) + " routed to '" + routed + "'");
  }

  // The real handlers over a fake store: whatever the data, every request is
  // answered and nothing throws.
  auto store = std::make_shared<FakeStore>();
  FakeSystem system;
  auto out = utils::MakeChan<conn::Outgoing>(64);
  {
    // The service lives in its own block, while the store, system and channel outlive it. Its
    // answers are read from the channel once it is destroyed.
    cfg::config service(store, system, out);
    if (!service.Start(store->Read())) fuzz::Fail("service does not start");
    // Just these three types run against the real service. The handled condition below lists the
    // same ones, and the two must change together.
    switch (req.Type) {
      case msg::MessageType::SetConfiguration: service.Set(req); break;
      case msg::MessageType::SetActivation: service.HandleKeyMessage(req); break;
      case msg::MessageType::SetTime: service.HandleSetTime(req); break;
      default: break;
    }
    (void)service.GetActivationInfo()->TryRecv();
  }
  int answers = 0;
  while (auto m = out->TryRecv()) {
    if (std::holds_alternative<msg::DeviceMessage>(*m)) {
      const auto& dm = std::get<msg::DeviceMessage>(*m);
      // A Pending message is progress, not an answer: Pending followed by a final state counts as
      // one. Pending messages are still written as JSON, to exercise the writer on them too.
      if (dm.State != msg::MessageState::Pending) ++answers;
      (void)dm.ToJson();
    }
  }
  const bool handled = req.Type == msg::MessageType::SetConfiguration ||
                       req.Type == msg::MessageType::SetActivation || req.Type == msg::MessageType::SetTime;
  // One answer is enough; more than one also passes.
  if (handled && answers == 0) fuzz::Fail("request left unanswered");

  // The change and difference reports over the data as a configuration.
  const cfg::ConfigMap cache = FakeStore().data;
  // The old side is a fresh FakeStore's data, not the store used above, which the service may have
  // rewritten.
  const cfg::ConfigMap next = DataAsConfig(req.Data);
  const cfg::ChangedKeys changes = cfg::changedKeys(cache, next);
  const cfg::ConfigMap d = cfg::diff(cache, next);
  for (const auto& [section, keys] : d) {
    // A reported section must carry the complete new section, not just its changed keys. A section
    // that the new configuration lacks makes at() throw, which ends the run as a crash.
    if (next.at(section) != keys) fuzz::Fail("diff section differs from the new one: " + section);
  }
  (void)cfg::reloadsFor(changes);
  (void)cfg::loggable(req.Data);
  return 0;
}
