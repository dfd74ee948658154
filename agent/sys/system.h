#pragma once
// System: the agent's view of the router itself (identity, firmware
// version, time and uptime) and its actions on it (reboot, reset of the
// cellular usage counters, link-state changes).
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "utils/chan.h"
#include "utils/error.h"

namespace sys {

struct SystemInfo {
  std::string SerialNumber;
  std::uint64_t UpTime = 0;  // milliseconds
  std::string Time;          // RFC 1123, "Mon, 02 Jan 2006 15:04:05 UTC"
  std::string Version;
  std::string Major;
  std::string Minor;
  std::string Build;
  std::string BuildType;
  std::string Version_Id;
  double Latitude = 0;
  double Longitude = 0;
  int WsTimeout = 0;

  // The record as the statistics carry it ("version_id" among its keys).
  nlohmann::json ToJson() const;
  // The registration's attribute map ("versionId" among its keys).
  nlohmann::json ToAttributeMap() const;
};

class System {
 public:
  virtual ~System() = default;

  virtual std::string GetSerialNumber() const = 0;
  // A fresh record: the clock, the uptime and the release file are read on
  // every call.  Never fails: missing facts are empty or zero (logged).
  virtual SystemInfo GetSystemInfo() const = 0;
  // GetSystemInfo as the attribute map sent in the registration.
  virtual nlohmann::json GetSystemInfoAsMap() const = 0;
  // Starts a link monitor feeding a new unbuffered queue and returns the
  // queue: each link change arrives as `true`.  Each call starts another
  // monitor; monitors run until the System is destroyed.  The queue is
  // never closed.
  virtual utils::ChanPtr<bool> InterfaceState() = 0;
  // Starts the reboot script without waiting for it.
  virtual utils::Status Reboot() = 0;
  // Resets the cellular usage counters.
  virtual utils::Status ResetCellStats() = 0;
};

// Reads the release file once for the firmware version.
std::unique_ptr<System> NewSystem(std::string id, std::string tenantId, double latitude, double longitude,
                                  int wsTimeout);

// Uptime in milliseconds from the text of /proc/uptime ("350735.47
// 1371155.38\n"): the first field read in single precision, times 1000,
// truncated.  0 (logged) for anything else.
std::uint64_t ParseUptime(std::string_view content);
// Reads /proc/uptime; 0 (logged) when it cannot be read.
std::uint64_t getUptimeMillis();

// A Unix time as "Mon, 02 Jan 2006 15:04:05 UTC".
std::string FormatRfc1123(std::int64_t unixSeconds);

// The two actions, as System runs them.
utils::Status RebootDevice();
utils::Status ResetCellUsage();

}  // namespace sys
