#pragma once
// The statistics notifier: keeps the manager supplied with the router's
// state while the agent is connected (initial statistics after each
// connect, periodic and event-driven statistics, a one-time watchdog fault
// report) and answers GetStats / GetInitStats.
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "conn/conn.h"
#include "msg/message.h"

namespace cfg {
class Config;
}
namespace ini {
class IniFile;
}
namespace sys {
class System;
}

namespace stats {

inline constexpr std::int64_t minStatsFreq = 30;       // seconds
inline constexpr std::int64_t defaultStatsFreq = 300;  // seconds
inline constexpr std::chrono::seconds delay{10};       // after a connect

class Stats {
 public:
  virtual ~Stats() = default;

  // Answers GetStats with a StatsNotify carrying the request's ids.
  virtual void Send(const msg::DeviceMessage& req) = 0;
  // Answers GetInitStats with an InitStatsNotify carrying the request's ids.
  virtual void SendInit(const msg::DeviceMessage& req) = 0;
  // Follows the connection: one notification loop from each connect to the
  // following disconnect, and the fault report after the first connect.
  // Runs on the caller's task until `st` asks it to stop, then ends the
  // running loop.
  virtual void StartNotifications(std::stop_token st = {}) = 0;
  // Ends the running notification loop, if any.
  virtual void StopNotifications() = 0;
};

// Timings, shortened by tests.
struct Options {
  // From a connect to the initial statistics, and to the fault report.
  std::chrono::milliseconds initialDelay = delay;
  // The length of one second of agent/statsfrequency.
  std::chrono::milliseconds frequencyUnit = std::chrono::seconds(1);
};

std::unique_ptr<Stats> NewStats(sys::System& system, conn::Conn& connection, std::shared_ptr<ini::IniFile> iniFile,
                                cfg::Config& config, bool canSetupTunnel, Options options = {});

// agent/statsfrequency in seconds: 300 when missing or unreadable, at least 30.
std::int64_t GetStatsFrequency(cfg::Config& config);

// The data of a StatsNotify.
nlohmann::json getStatsData(const sys::System& system, const conn::DcReason& lastDisconnect, bool allowTunnel);
// The data of an InitStatsNotify.
nlohmann::json getInitStatsData();

}  // namespace stats
