// The contents of the statistics messages and the statistics period.
#include <fstream>
#include <sstream>

#include "api/agentInfo.h"
#include "cell/cell.h"
#include "cfg/config.h"
#include "stats/stats.h"
#include "sys/device.h"
#include "sys/ifconfig.h"
#include "sys/route.h"
#include "sys/system.h"
#include "syslogger/syslogger.h"
#include "utils/devpath.h"

namespace stats {
namespace {

constexpr const char* radioCardModelPath = "/sys/bus/usb/devices/1-2/product";

// The WAN interface: wwan0, else wwan1, else an empty record named "wan".
sys::InterfaceData Wan(const sys::Interfaces& ifaces) {
  for (const char* name : {"wwan0", "wwan1"}) {
    if (auto it = ifaces.find(name); it != ifaces.end()) {
      syslogger::Debugf(std::string("WAN ") + name + ": %v", it->second);
      return it->second;
    }
  }
  sys::InterfaceData wan;
  wan.Name = "wan";
  return wan;
}

std::string Gateway(const sys::Routes& routes) {
  for (const auto& [dest, route] : routes) {
    if (route.Flags.find('G') != std::string::npos) {
      syslogger::Debugf("Default gateway: %v", route.Gateway);
      return route.Gateway;
    }
  }
  return "";
}

std::string RadioCardModel() {
  std::ifstream in(utils::DevicePath(radioCardModelPath), std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf())) {
    syslogger::Error("Failed to read /sys/bus/usb/devices/1-2/product");
    return "";
  }
  std::string s = text.str();
  const size_t first = s.find_first_not_of('\n');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of('\n') - first + 1);
}

}  // namespace

nlohmann::json getStatsData(const sys::System& system, const conn::DcReason& lastDisconnect, bool allowTunnel) {
  nlohmann::json data = nlohmann::json::object();
  data["system"] = system.GetSystemInfo().ToJson();
  const sys::Interfaces ifaces = sys::GetInterfaces();
  const sys::Routes routes = sys::GetRoutes();
  const auto lan = ifaces.find("eth0");
  data["lan"] = (lan != ifaces.end() ? lan->second : sys::InterfaceData{}).ToJson();
  data["wan"] = Wan(ifaces).ToJson();
  data["gateway"] = Gateway(routes);
  data["cell"] = cell::GetCellData().ToJson();
  data["allowTunnel"] = allowTunnel;
  const api::AgentFileInfo info = api::ReadAgentInfo();
  data["deviceStates"] = info.RemoteCommands ? nlohmann::json(*info.RemoteCommands) : nlohmann::json(nullptr);
  data["debugInfo"] = cell::DebugInfo{cell::getRadioCrashCount(cell::RadioCrashCountPath())}.ToJson();
  data["lastDisConnectTime"] = lastDisconnect.TimestampDisconnect;
  data["lastDisConnectReason"] = lastDisconnect.ReasonForDisconnect;
  syslogger::Notice("WSSCONN: lastDisConnectTime:  ", lastDisconnect.TimestampDisconnect);
  syslogger::Notice("WSSCONN: lastDisConnectReason:  ", lastDisconnect.ReasonForDisconnect);
  syslogger::Notice("WSSCONN: statsNotify ", "data is ", data);
  return data;
}

nlohmann::json getInitStatsData() {
  const sys::RldSharedStat s = sys::GetDeviceStats();
  return {{"imei", sys::TrimZeros(s.DeviceStats.ImeiNo)},
          {"phone", sys::TrimZeros(s.DeviceStats.PhoneNo)},
          {"radio", sys::TrimZeros(s.DeviceStats.RadioFwVer)},
          {"firmwareCarrier", sys::TrimZeros(s.DeviceStats.FirmwareCarrier)},
          {"radioCardModel", RadioCardModel()},
          {"sn", sys::TrimZeros(s.DeviceStats.SerialNoOWL)}};
}

std::int64_t GetStatsFrequency(cfg::Config& config) {
  auto value = config.GetValue("agent", "statsfrequency");
  if (!value) {
    syslogger::Errorf("Could not get stats frequency value (use default value): %v", value.error());
    return defaultStatsFreq;
  }
  auto freq = cell::ParseInt64(*value);
  if (!freq) {
    syslogger::Errorf("Could not parse statsfrequency [%v]: %v", *value, freq.error());
    return defaultStatsFreq;
  }
  syslogger::Infof("Found statsfrequency = %v", *freq);
  if (*freq >= minStatsFreq) return *freq;
  syslogger::Infof("Use min stats frequency = %v", minStatsFreq);
  return minStatsFreq;
}

}  // namespace stats
