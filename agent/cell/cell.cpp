#include "cell/cell.h"

#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "syslogger/syslogger.h"
#include "sys/executeCommand.h"
#include "utils/devpath.h"
#include "utils/format.h"
#include "utils/record.h"
#include "utils/strconv.h"

namespace cell {

nlohmann::json CellData::ToJson() const {
  return utils::Record({{"signalLevel", SignalLevel},         {"networkName", NetworkName},
          {"networkType", NetworkType},         {"linkTime", LinkTime},
          {"currentUsage", CurrentUsage},       {"previousUsage", PreviousUsage},
          {"disconnectCount", DisconnectCount}, {"lastUpdate", LastUpdate},
          {"todayUsage", TodayUsage},           {"yesterdayUsage", YesterdayUsage},
          {"sinceConnectedRX", SinceConnectedRX}, {"sinceConnectedTX", SinceConnectedTX}});
}

nlohmann::json DebugInfo::ToJson() const { return utils::Record({{"radioCrashCount", RadioCrashCount}}); }

utils::Expected<std::int64_t> ParseInt64(std::string_view text) { return utils::ParseInt(text); }

namespace {

// A usage figure: 0 for no number, the nearest limit when out of range.
std::int64_t Figure(std::string_view line) {
  auto v = ParseInt64(line);
  if (v) return *v;
  if (v.error().message.ends_with("value out of range"))
    return line.starts_with("-") ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return 0;
}

}  // namespace

LinkDetails ParseLinkDetails(std::string_view output, std::int64_t nowUnix) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = output;;) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto at = [&](size_t i) { return i < lines.size() ? Figure(lines[i]) : 0; };
  LinkDetails d;
  d.lastUpdate = at(0);
  d.previousUsage = at(1);
  d.currentUsage = at(2);
  d.sinceConnectedRX = at(3);
  d.sinceConnectedTX = at(4);
  d.todayUsage = at(5);
  d.yesterdayUsage = at(6);
  // Wraps like two's complement instead of overflowing when the tool's
  // figure is far out of range (a connect time at the limit of 64 bits).
  d.linkTime = static_cast<std::int64_t>(static_cast<std::uint64_t>(nowUnix) - static_cast<std::uint64_t>(at(7)));
  d.disconnectCount = at(8);
  return d;
}

LinkDetails getLinkDetails() {
  syslogger::Debug("came in getlink ");
  auto out = sys::ExecuteCmd(utils::DevicePath("/vlmr/bin/usageModify"), {"read"});
  if (!out) {
    syslogger::Error("Unable to get the Link details");
    return {};
  }
  return ParseLinkDetails(*out, static_cast<std::int64_t>(std::time(nullptr)));
}

CellData MakeCellData(const sys::RldSharedStat& shared, const LinkDetails& link) {
  CellData c;
  c.SignalLevel = shared.CellularStats.SignalLevel;
  c.NetworkName = sys::TrimZeros(shared.CellularStats.NetworkName);
  c.NetworkType = sys::TrimZeros(shared.CellularStats.ConnType);
  c.LinkTime = link.linkTime;
  c.CurrentUsage = link.currentUsage;
  c.PreviousUsage = link.previousUsage;
  c.TodayUsage = link.todayUsage;
  c.YesterdayUsage = link.yesterdayUsage;
  c.SinceConnectedRX = link.sinceConnectedRX;
  c.SinceConnectedTX = link.sinceConnectedTX;
  c.DisconnectCount = link.disconnectCount;
  c.LastUpdate = link.lastUpdate;
  return c;
}

CellData GetCellData() {
  const sys::RldSharedStat shared = sys::GetDeviceStats();
  return MakeCellData(shared, getLinkDetails());
}

std::int64_t getRadioCrashCount(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    syslogger::Errorf("Unable to load file: %s", path);
    return 0;
  }
  std::vector<std::int64_t> values;
  std::string word;
  while (in >> word) {
    auto v = ParseInt64(word);
    if (!v) {
      syslogger::Debugf("Malformed stats file: %v", v.error());
      return 0;
    }
    values.push_back(*v);
  }
  if (values.size() > 1) {
    syslogger::Debug("Malformed stats file");
    return 0;
  }
  return values.empty() ? 0 : values[0];
}

std::string RadioCrashCountPath() { return utils::DevicePath("/vlmr/etc/RadioCrashCnt"); }

}  // namespace cell
