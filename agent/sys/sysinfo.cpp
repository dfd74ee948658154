#include <cctype>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "sys/interfaceState_linux.h"
#include "sys/osRelease.h"
#include "sys/system.h"
#include "syslogger/syslogger.h"
#include "utils/record.h"

namespace sys {
namespace {

std::string ValueOf(const OsReleaseFile& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

class system final : public System {
 public:
  system(std::string id, std::string tenantId, double latitude, double longitude, int wsTimeout)
      : serialNumber_(std::move(id)),
        latitude_(latitude),
        longitude_(longitude),
        tenantId_(std::move(tenantId)),
        version_(ValueOf(getOsReleaseDetails(), "VERSION")),
        wsTimeout_(wsTimeout) {}

  std::string GetSerialNumber() const override { return serialNumber_; }

  SystemInfo GetSystemInfo() const override {
    SystemInfo info;
    info.SerialNumber = serialNumber_;
    info.UpTime = getUptimeMillis();
    info.Time = FormatRfc1123(std::time(nullptr));
    const OsReleaseFile release = getOsReleaseDetails();
    info.Version = ValueOf(release, "VERSION");
    info.Major = ValueOf(release, "MAJOR_VER");
    info.Minor = ValueOf(release, "MINOR_VER");
    info.Build = ValueOf(release, "BUILD_VER");
    info.BuildType = ValueOf(release, "BUILD_TYPE");
    info.Version_Id = ValueOf(release, "VERSION_ID");
    info.Latitude = latitude_;
    info.Longitude = longitude_;
    info.WsTimeout = wsTimeout_;
    return info;
  }

  nlohmann::json GetSystemInfoAsMap() const override { return GetSystemInfo().ToAttributeMap(); }

  utils::ChanPtr<bool> InterfaceState() override {
    auto queue = utils::MakeChan<bool>(0);
    auto monitor = std::make_unique<LinkMonitor>(queue);
    std::lock_guard lk(monitorsLock_);
    monitors_.push_back(std::move(monitor));
    return queue;
  }

  utils::Status Reboot() override { return RebootDevice(); }
  utils::Status ResetCellStats() override { return ResetCellUsage(); }

 private:
  const std::string serialNumber_;
  const double latitude_;
  const double longitude_;
  const std::string tenantId_;
  const std::string version_;
  const int wsTimeout_;

  std::mutex monitorsLock_;
  std::vector<std::unique_ptr<LinkMonitor>> monitors_;
};

}  // namespace

nlohmann::json SystemInfo::ToJson() const {
  return utils::Record({{"serialNumber", SerialNumber}, {"upTime", UpTime},     {"time", Time},
          {"version", Version},           {"major", Major},       {"minor", Minor},
          {"build", Build},               {"buildType", BuildType}, {"version_id", Version_Id},
          {"latitude", Latitude},         {"longitude", Longitude}, {"wsTimeout", WsTimeout}});
}

nlohmann::json SystemInfo::ToAttributeMap() const {
  return {{"serialNumber", SerialNumber}, {"latitude", Latitude},   {"longitude", Longitude},
          {"upTime", UpTime},             {"time", Time},           {"version", Version},
          {"major", Major},               {"minor", Minor},         {"build", Build},
          {"buildType", BuildType},       {"versionId", Version_Id}, {"wsTimeout", WsTimeout}};
}

std::unique_ptr<System> NewSystem(std::string id, std::string tenantId, double latitude, double longitude,
                                  int wsTimeout) {
  return std::make_unique<system>(std::move(id), std::move(tenantId), latitude, longitude, wsTimeout);
}

std::uint64_t ParseUptime(std::string_view content) {
  std::vector<std::string_view> fields;
  for (std::string_view rest = content;;) {
    const size_t sp = rest.find(' ');
    fields.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  if (fields.size() != 2) {
    syslogger::Errorf("Unexpected data in /proc/uptime: %s", content);
    return 0;
  }
  const std::string first(fields[0]);
  errno = 0;
  char* end = nullptr;
  // Single precision on purpose: past 2^24 seconds the value moves in whole
  // seconds, as the manager has always been sent.
  const float seconds = std::strtof(first.c_str(), &end);
  if (first.empty() || std::isspace(static_cast<unsigned char>(first[0])) || end != first.c_str() + first.size()) {
    syslogger::Errorf("Failed to convert %s to seconds: %s", first,
                      utils::Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", first));
    return 0;
  }
  if (errno == ERANGE && std::isinf(seconds)) {
    syslogger::Errorf("Failed to convert %s to seconds: %s", first,
                      utils::Sprintf("strconv.ParseFloat: parsing %q: value out of range", first));
    return 0;
  }
  const double ms = static_cast<double>(seconds) * 1000;
  // A negative or out-of-range value has no unsigned form.
  const std::uint64_t value = (ms >= 0 && ms < 18446744073709551616.0) ? static_cast<std::uint64_t>(ms) : 0;
  syslogger::Debug("Sending seconds as ", value);
  return value;
}

std::uint64_t getUptimeMillis() {
  std::ifstream in("/proc/uptime", std::ios::binary);
  std::ostringstream text;
  if (!in.is_open() || !(text << in.rdbuf())) {
    syslogger::Error("Failed to read /proc/uptime");
    return 0;
  }
  return ParseUptime(text.str());
}

std::string FormatRfc1123(std::int64_t unixSeconds) {
  // Calendar arithmetic in 64-bit chrono types: also right past 2038 on
  // systems with a 32-bit time_t.
  using namespace std::chrono;
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const sys_seconds t{seconds{unixSeconds}};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return utils::Sprintf("%s, %02d %s %04d %02d:%02d:%02d UTC", weekdays[weekday{day}.c_encoding()],
                        static_cast<unsigned>(ymd.day()), months[static_cast<unsigned>(ymd.month()) - 1],
                        static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                        hms.seconds().count());
}

}  // namespace sys
