#pragma once
// Cellular facts for the statistics: the radio's figures from the shared
// statistics record, the data usage kept by the device's usage tool, and the
// radio crash counter.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sys/device.h"
#include "utils/error.h"

namespace cell {

struct CellData {
  std::int32_t SignalLevel = 0;
  std::string NetworkName;
  std::string NetworkType;
  std::int64_t LinkTime = 0;
  std::int64_t CurrentUsage = 0;
  std::int64_t PreviousUsage = 0;
  std::int64_t DisconnectCount = 0;
  std::int64_t LastUpdate = 0;
  std::int64_t TodayUsage = 0;
  std::int64_t YesterdayUsage = 0;
  std::int64_t SinceConnectedRX = 0;
  std::int64_t SinceConnectedTX = 0;

  // {"signalLevel":..,"networkName":..,...}, as the statistics carry it.
  nlohmann::json ToJson() const;
};

struct DebugInfo {
  std::int64_t RadioCrashCount = 0;

  // {"radioCrashCount":..}
  nlohmann::json ToJson() const;
};

// The usage tool's figures, by the keys the statistics use.
struct LinkDetails {
  std::int64_t lastUpdate = 0;
  std::int64_t previousUsage = 0;
  std::int64_t currentUsage = 0;
  std::int64_t sinceConnectedRX = 0;
  std::int64_t sinceConnectedTX = 0;
  std::int64_t todayUsage = 0;
  std::int64_t yesterdayUsage = 0;
  std::int64_t linkTime = 0;  // seconds the link has been up
  std::int64_t disconnectCount = 0;
};

// A decimal signed 64-bit number, optionally signed, nothing else around it.
// The error tells an out-of-range number ("value out of range") from text
// that is no number ("invalid syntax").
utils::Expected<std::int64_t> ParseInt64(std::string_view text);

// Reads "usageModify read" output: one number per line, by position; a line
// that is no number, or a missing one, reads as 0 and an out-of-range one as
// the nearest limit.  linkTime is `nowUnix` minus line 8.
LinkDetails ParseLinkDetails(std::string_view output, std::int64_t nowUnix);

// Runs the usage tool; every figure is 0 when it fails (logged).
LinkDetails getLinkDetails();

// The cellular record from the shared record and the usage figures.
CellData MakeCellData(const sys::RldSharedStat& shared, const LinkDetails& link);

// Reads the shared record and the usage tool.
CellData GetCellData();

// The single integer in the crash counter file at `path`; 0 (logged) when
// the file cannot be read or holds anything but one integer.
std::int64_t getRadioCrashCount(const std::string& path);

// Where the device keeps the radio crash counter.
std::string RadioCrashCountPath();

}  // namespace cell
