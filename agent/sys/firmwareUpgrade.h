#pragma once
// Firmware update: download the image with the device's wget, check it,
// refuse a forbidden downgrade, move it to /vlmr/rld50fwimage.img and
// reboot, reporting each step to the manager as FirmwareUpdateProgress.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "msg/message.h"
#include "sys/fwUpgradeUtils.h"
#include "sys/system.h"
#include "utils/error.h"

namespace sys {

// Puts one message on the manager connection's outgoing queue.
using SendFn = std::function<void(msg::DeviceMessage)>;

inline constexpr const char* targetFwFileName = "rld50fwimage.img";

enum class currentTask {
  downloadingUrl = 0,
  downloadSuccessful = 1,
  errorDownloading = 2,
  noFileDownloaded = 3,
  moveFile = 4,
  moveFileDone = 5,
  failedToMoveFile = 6,
  reboot = 7,
};

// The progress message of a step for the request `req`.
msg::DeviceMessage progressMessage(const msg::DeviceMessage& req, currentTask task);

// One update in progress.
class firmwareDetails {
 public:
  firmwareDetails(msg::DeviceMessage m, System& system, SendFn send);

  // The steps from the download to the image in its place; each failure
  // ends the update (with its progress message where there is one).
  utils::Status downloadUrl();
  utils::Status verifyMd5AndSize(const std::string& path);
  void sendUpdate(currentTask task);

  msg::DeviceMessage m;
  System& system;
  std::string url;
  std::string fwVersion;
  std::string expectedMD5;
  std::int64_t fileSize = -1;  // -1: not given; 0: not a number
  SendFn send;
  DownloadLimits limits;

 private:
  // Removes what a failed update left in `dir`: the image files and the
  // downloaded file (unless it was there before the download).
  void discardDownload(const std::string& dir, const std::string& fileName, bool keepFile);
};

// One update at a time, and none at all once one has reached the reboot:
// until the device goes down, another image must not be renamed over the
// one in place.
class UpdateGate {
 public:
  // False when an update runs or one has reached the reboot.
  bool Enter();
  // The update failed: the next one may run.
  void Leave();
  // The update reached the reboot: every later one is refused.
  void Seal();

 private:
  enum : int { idle, running, sealed };
  std::atomic<int> state_{idle};
};

// Runs a whole update on the calling task; the reboot that ends a
// successful one is started on a task of its own.  A request that the gate
// refuses is answered FAILED "Firmware update already in progress".
void HandleFirmwareUpgradeRequest(SendFn send, System& system, const msg::DeviceMessage& req, UpdateGate& gate,
                                  const DownloadLimits& limits = {});
// The same with the agent's one gate, and FIRMWARE_STALL_LIMIT_MS from the
// environment.
void HandleFirmwareUpgradeRequest(SendFn send, System& system, const msg::DeviceMessage& req);

}  // namespace sys
