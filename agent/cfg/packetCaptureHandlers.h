#pragma once
// Bounded packet captures: tcpdump run into a file under /vlmr/logs/ until
// a duration passes or the file reaches its size limit; the manager fetches
// the file later through a file stream session.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/chan.h"
#include "utils/error.h"

namespace cfg {

// The file name (without directory) of the latest capture of this agent
// run, empty before the first.  Read by the file stream sessions.
std::string PCFileName();
void SetPCFileName(std::string name);

inline constexpr std::uint64_t PCAllocatedMemPercentage = 5;
inline constexpr std::uint64_t PCMinAllocatedMem = 1048576;
inline constexpr std::uint64_t PCMaxAllocatedMem = 52428800;
inline constexpr std::chrono::seconds PCPollInterval{2};
// The longest capture a request may ask for: the one capture slot is held
// that long.
inline constexpr std::int64_t PCMaxDuration = 86400;
// How long a capture process is given to end on SIGTERM before SIGKILL.
inline constexpr std::chrono::seconds PCStopGrace{5};

inline constexpr const char* ErrInvalidCommand = "failed to parse remote command";
inline constexpr const char* ErrCommandAlreadyRunning = "remote command is already running";
inline constexpr const char* ErrNotEnoughMem = "not enough memory";
inline constexpr const char* ErrProcessRetrieve = "error retrieving process info";

// Capture status values and the data maps sent for them.
inline constexpr const char* PCInProgress = "IN_PROGRESS";
inline constexpr const char* PCCompleted = "COMPLETED";
inline constexpr const char* PCFailed = "FAILED";
nlohmann::json pcStatusMap(const std::string& status, const std::string& error = "");

// One status of a running capture, as the run reports it to the handler.
struct PCStatus {
  std::string Status;
  std::string Error;
};

struct PCCfgParams {
  std::string Interface;
  std::int64_t Duration = 0;   // seconds
  std::uint64_t Filesize = 0;  // bytes
  std::string FilePath;        // full path of the capture file on this system
  std::string AdditionalArgs;  // joined with spaces, for the log
};

struct PCCfgBin {
  std::string Bin = "tcpdump";
  std::vector<std::string> Args;  // the fourth and later elements of cmd
};

struct PCCfg : PCCfgParams, PCCfgBin {
  // "{eth0 60 1048576 /vlmr/logs/capture_log_....pcap -n tcpdump}"
  std::string String() const;
};

// The size limit of a capture file for the free space of the logs
// directory: 5 per cent, at most 50 MiB; below 1 MiB free, ErrNotEnoughMem.
utils::Expected<std::uint64_t> pcFilesize(std::uint64_t freeBytes);

// Refuses extra tcpdump arguments that would make it run a program or read
// or write a file other than the capture (ErrInvalidCommand).
utils::Status checkCaptureArgs(const std::vector<std::string>& args);

// The duration of a capture request, in seconds: a decimal number from 1
// to PCMaxDuration.
utils::Expected<std::int64_t> parseCaptureDuration(const std::string& text);

// Whether a process with the executable name `name` runs (from /proc; a
// list that cannot be read counts as none).  One that has ended and waits
// to be reaped does not.
bool processRunning(const std::string& name);

// Whether `cmdline` is a capture into this device's logs directory
// `logsDir` (ending in a slash): tcpdump, or a script of that name run by
// its interpreter, writing (-w) a capture file directly in it.
bool isLeftOverCapture(const std::vector<std::string>& cmdline, const std::string& logsDir);

// Ends every capture an earlier agent left running (at start-up, before
// any request): it would go on writing without its limits and hold the
// capture slot.  Only processes isLeftOverCapture names are touched.
void EndLeftOverCaptures();

// Checks a capture request (`cmd`: tcpdump, interface, duration, extra
// arguments) and builds its settings; names the new capture file and sets
// PCFileName.  A capture set up holds off every other until its capture
// process has ended (Start), or until CancelPCConfig.
utils::Expected<PCCfg> NewPCConfig(const std::vector<std::string>& cmd);

// Gives up a capture set up by NewPCConfig whose Start will not run.
void CancelPCConfig();

// The name of the latest capture file for a fetch that deletes it once
// sent: refused while that capture is still being written.
utils::Expected<std::string> PCFileNameToFetch();

// Runs a capture (the caller's task): removes the oldest earlier capture,
// starts tcpdump, reports IN_PROGRESS, stops it at the duration or the size
// limit and reports COMPLETED; a start failure reports FAILED.  Stopping
// runs Stop, then ends this capture's own process (SIGTERM, and SIGKILL
// after PCStopGrace), and lets the next capture be set up before COMPLETED
// is reported.  Each status is handed over on `status`; `stop` abandons the
// run (tests).
void Start(const PCCfg& config, utils::Chan<PCStatus>& status, const utils::StopSignal& stop);

// Ends every tcpdump process ("pkill tcpdump").
void Stop();

}  // namespace cfg
