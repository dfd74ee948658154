/*
 * Carries out a firmware update request: download, check, install, reboot. The handler takes the
 * URL and the optional checks from the request's JSON, enters the gate that admits one update at a
 * time, and lets firmwareDetails do the work in the calling thread, reporting each stage through
 * the send callback. A failed update releases the gate for the next request and clears away its
 * downloaded files. A successful one seals the gate before the reboot is announced and started, so
 * no further update gets in.
 */
#include "sys/firmwareUpgrade.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "sys/fwUpgradeUtils.h"
#include "syslogger/syslogger.h"
#include "utils/devpath.h"
#include "utils/format.h"
#include "utils/process.h"
#include "utils/strconv.h"
#include "utils/thread.h"

namespace sys {
namespace {

struct responseState {
  const char* actionState;
  const char* actionStatus;
};

constexpr const char* inProgress = "IN_PROGRESS";
constexpr const char* failed = "FAILED";
constexpr const char* rebooting = "REBOOTING";

// Maps a step to the state and text reported for it. The switch has no default; a value outside
// the listed steps falls through to the end and counts as failed, with an empty text.
responseState stateOf(currentTask task) {
  switch (task) {
    case currentTask::downloadingUrl: return {inProgress, "Downloading the new firmware file"};
    case currentTask::downloadSuccessful: return {inProgress, "Successfully downloaded the firmware file "};
    case currentTask::errorDownloading: return {failed, "Error while downloading the firmware file"};
    case currentTask::noFileDownloaded: return {failed, "Unable to Download the file"};
    case currentTask::moveFile: return {inProgress, "Moving the firmware file to correct location"};
    case currentTask::moveFileDone: return {inProgress, "Firmware file moved successfully"};
    case currentTask::failedToMoveFile: return {failed, "Failed to move the firmware file"};
    case currentTask::reboot: return {rebooting, "Rebooting the device"};
  }
  return {failed, ""};
}

// The state decides the kind of message: IN_PROGRESS goes out as a partial one with more to
// follow, FAILED as an error, and anything else, such as REBOOTING, as the response.
msg::DeviceMessage progress(const msg::DeviceMessage& req, const std::string& actionState,
                            const std::string& actionStatus) {
  nlohmann::json data = {{"actionState", actionState}, {"actionStatus", actionStatus}};
  const auto type = msg::MessageType::FirmwareUpdateProgress;
  if (actionState == inProgress) return msg::NewPartial(req, type, data);
  if (actionState == failed) return msg::NewError(req, type, data);
  return msg::NewResponse(req, type, data);
}

// The string value of `key`, or null when absent or of another type.
const std::string* stringKey(const nlohmann::json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  // The pointer leads into `data` itself and is good only while that JSON lives unchanged. Nothing
  // is converted: a size sent as the number 1024 instead of "1024" counts as absent.
  return it != data.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The buffer is cut at the terminator getcwd writes. When the call fails, for instance on a path
// that does not fit in 4096 bytes, "." still names the same directory.
std::string workingDirectory() {
  std::string dir(4096, '\0');
  if (::getcwd(dir.data(), dir.size()) == nullptr) return ".";
  dir.resize(dir.find('\0'));
  return dir;
}

}  // namespace

// The exchange succeeds only from idle, so of two simultaneous requests one gets in, and a sealed
// gate refuses just as a running one does.
bool UpdateGate::Enter() {
  int expected = idle;
  return state_.compare_exchange_strong(expected, running);
}

// Changes running to idle and nothing else. The handler calls this on every way out, after a
// successful update too, and a plain store would then open the sealed gate again.
void UpdateGate::Leave() {
  int expected = running;
  state_.compare_exchange_strong(expected, idle);
}

void UpdateGate::Seal() { state_ = sealed; }

msg::DeviceMessage progressMessage(const msg::DeviceMessage& req, currentTask task) {
  const responseState s = stateOf(task);
  return progress(req, s.actionState, s.actionStatus);
}

firmwareDetails::firmwareDetails(msg::DeviceMessage m, System& system, SendFn send)
    : m(std::move(m)), system(system), send(std::move(send)) {}

// Logs the data first, because the message is moved into the callback.
void firmwareDetails::sendUpdate(currentTask task) {
  msg::DeviceMessage p = progressMessage(m, task);
  syslogger::Info("Sending response:", p.Data);
  send(std::move(p));
}

// Each check runs only if the request asked for it: an empty expectedMD5 skips the sum, a fileSize
// of -1 skips the size. With neither given the file passes unread. The sums are compared as text,
// so they must match in letter case too.
utils::Status firmwareDetails::verifyMd5AndSize(const std::string& path) {
  syslogger::Info("Verifying file Md5 and size");
  if (!expectedMD5.empty()) {
    auto md5 = fileMd5(path);
    if (!md5) return std::unexpected(md5.error());
    syslogger::Info("md5 computed for the file downloaded: ", *md5);
    if (*md5 != expectedMD5) return utils::Fail("Md5 expected and for downloaded file are different");
  } else {
    syslogger::Info("Skipping Md5 verification as it was not provided in request");
  }
  if (fileSize == -1) {
    syslogger::Info("Skipping size verification as it was not provided request");
    return {};
  }
  // stat64: images of 2 GiB and more also on 32-bit systems.
  struct stat64 st {};
  if (::stat64(path.c_str(), &st) != 0) {
    auto err = utils::SysError("stat", path);
    syslogger::Error("Error while getting stats of the file", err);
    return std::unexpected(err);
  }
  const std::int64_t size = st.st_size;
  syslogger::Info("Total bytes Downloaded :", size);
  if (size != fileSize) return utils::Fail("FileSize expected and for downloaded file are different");
  return {};
}

// The steps depend on their order. Old images go first, so that images listed later belong to this
// update; the version check comes before the download, so a refused downgrade fetches nothing; and
// the file is verified before it is moved to its destination.
utils::Status firmwareDetails::downloadUrl() {
  syslogger::Info("Downloading from url:", url);
  sendUpdate(currentTask::downloadingUrl);

  // wget saves into the working directory unless told otherwise, so cleaning, listing and
  // installing all use this same directory.
  const std::string dir = workingDirectory();
  if (auto r = removeOldFirmwareImage(dir); !r) return r;

  auto fileName = getFileName(url);
  if (!fileName) {
    const std::string text = utils::Sprintf("Failed to get the fileName err: %v", fileName.error());
    syslogger::Error(text);
    return utils::Fail(text);
  }
  auto running = readCurrentFirmwareVersion();
  if (!running) {
    syslogger::Errorf("Failed to read current firmware version: %v", running.error());
    return std::unexpected(running.error());
  }
  // An empty Text means that no version could be read from the file name. The version check has
  // nothing to compare then, so the update stops.
  const FirmwareVersion target = parseTargetVersionFromFilename(*fileName);
  if (target.Text.empty()) {
    syslogger::Errorf("Failed to parse target firmware version from filename: %s", *fileName);
    return utils::Fail("invalid target firmware filename format");
  }
  syslogger::Infof("Firmware update attempt: from %s (major=%d, minor=%d) to %s (major=%d, minor=%d)", running->Text,
                   running->Major, running->Minor, target.Text, target.Major, target.Minor);
  if (isForbiddenDowngrade(*running, target)) {
    syslogger::Errorf("Downgrade from %s to %s not supported (1.14 to 1.13 or lower)", running->Text, target.Text);
    return utils::Fail("firmware downgrade not supported");
  }
  syslogger::Info("Version check passed: proceeding with firmware installation.");

  // The URL becomes wget's argument: only a download URL, never an option
  // or a local file.
  if (!isDownloadUrl(url)) {
    const utils::Error err("refused URL: only http, https and ftp URLs are downloaded");
    syslogger::Errorf("Error while downloading the file: %v", err);
    sendUpdate(currentTask::errorDownloading);
    return std::unexpected(err);
  }
  // From here on a failure takes what the download left with it at once:
  // an image or a part of one would fill the flash until the next update.
  const std::string downloadPath = dir + "/" + *fileName;
  struct stat64 before {};
  // Noted before wget starts, since afterwards a file from earlier can't be told from a downloaded
  // one. lstat64 counts a link as present even when its target is missing.
  const bool fileWasThere = ::lstat64(downloadPath.c_str(), &before) == 0;
  bool installed = false;
  // Cleans up on every return below and on an exception. It holds `installed` by reference to see
  // the value at the time of leaving, and must be declared after the locals it refers to, so that
  // it is destroyed before them.
  struct Discard {
    firmwareDetails& fw;
    const std::string& dir;
    const std::string& fileName;
    bool keepFile;
    const bool& installed;
    ~Discard() {
      if (!installed) fw.discardDownload(dir, fileName, keepFile);
    }
  } discard{*this, dir, *fileName, fileWasThere, installed};

  if (auto downloaded = runDownload({utils::DevicePath("/usr/bin/wget"), url}, downloadPath, limits); !downloaded) {
    syslogger::Errorf("Error while downloading the file: %v", downloaded.error());
    sendUpdate(currentTask::errorDownloading);
    return downloaded;
  }

  syslogger::Notice("Finished downloading");
  auto files = getExistingFwFiles(dir);
  if (!files || files->empty()) {
    const utils::Error err = files ? utils::Error("File not Downloaded") : files.error();
    syslogger::Error("File failed to download -", err);
    sendUpdate(currentTask::noFileDownloaded);
    return std::unexpected(err);
  }
  if (auto r = verifyMd5AndSize(downloadPath); !r) {
    syslogger::Error("Error: ", r.error());
    sendUpdate(currentTask::errorDownloading);
    return r;
  }
  sendUpdate(currentTask::downloadSuccessful);
  sendUpdate(currentTask::moveFile);

  const std::string destination = utils::DevicePath(std::string("/vlmr/") + targetFwFileName);
  // Only the file named by the URL is installed; other images in the directory are passed over. If
  // none has that name, `installed` stays false and the update fails after the loop.
  for (const auto& name : *files) {
    if (name != *fileName) continue;
    syslogger::Notice("Installing Firmware image: ", name);
    syslogger::Infof("Moving the file (%s) to right location", name);
    if (auto r = installImage(dir + "/" + name, destination); !r) {
      syslogger::Error("Failed to move the file to right location:", r.error());
      sendUpdate(currentTask::failedToMoveFile);
      return r;
    }
    installed = true;
  }
  if (!installed) {
    const std::string text = "Right file not found on the device after download: " + *fileName;
    syslogger::Error(text);
    sendUpdate(currentTask::failedToMoveFile);
    return utils::Fail(text);
  }
  sendUpdate(currentTask::moveFileDone);
  return {};
}

void firmwareDetails::discardDownload(const std::string& dir, const std::string& fileName, bool keepFile) {
  // Every image file here came with this update: the older ones went
  // before the download.
  std::vector<std::string> names;
  if (auto files = getExistingFwFiles(dir)) names = std::move(*files);
  // A download may have left a file that the image listing does not return, so its name is added
  // by hand. keepFile prevents only this addition: a name that the listing does return is removed
  // regardless.
  if (!keepFile && std::find(names.begin(), names.end(), fileName) == names.end()) names.push_back(fileName);
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    struct stat64 st {};
    // Skips what is already gone, and directories. lstat64 and unlink both act on a link itself,
    // so its target is left alone. A file that can't be removed is logged and the loop goes on.
    if (::lstat64(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0) {
      syslogger::Error("Failed to remove file:", utils::SysError("remove", path));
    } else {
      syslogger::Info("Removed the file of the failed update:", name);
    }
  }
}

void HandleFirmwareUpgradeRequest(SendFn send, System& system, const msg::DeviceMessage& req) {
  // One for the agent's life: the steps share the working directory, and a
  // reached reboot is final.
  static UpdateGate gate;
  HandleFirmwareUpgradeRequest(std::move(send), system, req, gate,
                               downloadLimits(std::getenv("FIRMWARE_STALL_LIMIT_MS")));
}

void HandleFirmwareUpgradeRequest(SendFn send, System& system, const msg::DeviceMessage& req, UpdateGate& gate,
                                  const DownloadLimits& limits) {
  // Looked up before the gate is entered, so a request without a string URL does not hold up or
  // disturb a running update.
  const std::string* url = stringKey(req.Data, "secureDownloadUrl");
  if (url == nullptr) {
    syslogger::Error("Failed to retrieve secureURL");
    return;
  }
  if (!gate.Enter()) {
    syslogger::Error("Firmware update already in progress");
    send(progress(req, failed, "Firmware update already in progress"));
    return;
  }
  // Whatever ends the update before the reboot (a thrown exception too)
  // lets the next one run.
  struct Release {
    UpdateGate& gate;
    ~Release() { gate.Leave(); }
  } release{gate};

  firmwareDetails fw(req, system, send);
  fw.url = *url;
  fw.limits = limits;
  if (auto v = stringKey(req.Data, "desiredFirmwareVersion")) {
    fw.fwVersion = *v;
  } else {
    syslogger::Info("firmwareVersion is not available in message");
  }
  if (auto v = stringKey(req.Data, "downloadMD5")) {
    fw.expectedMD5 = *v;
  } else {
    syslogger::Info("md5 is not available in message");
  }
  if (auto v = stringKey(req.Data, "downloadSize")) {
    // Text that is no number gives 0, not -1, so the size check stays on and only an empty file
    // could pass it.
    fw.fileSize = utils::ParseInt(*v).value_or(0);
  } else {
    syslogger::Info("fileSize is not available in message");
  }
  syslogger::Infof("Firmware upgrade request: url %s, version %s, md5 %s, size %d", fw.url, fw.fwVersion,
                   fw.expectedMD5, fw.fileSize);
  syslogger::Noticef("WSSCONN:Firmware upgrade request: url %s, version %s, md5 %s, size %d", fw.url, fw.fwVersion,
                     fw.expectedMD5, fw.fileSize);

  if (auto r = fw.downloadUrl(); !r) {
    syslogger::Error("Fail to download using URL ", r.error());
    return;
  }
  // Sealed while the gate is still running; `release` then finds it sealed on the way out and
  // changes nothing. The reboot task may outlive this call and holds `system` by reference, so
  // `system` has to live on until the device restarts.
  gate.Seal();
  // Sent before the reboot is started, since the restart may leave no time to send it afterwards.
  fw.sendUpdate(currentTask::reboot);
  // Rebooting here when no task is left for it: the device restarts either way.
  if (!utils::StartDetached("fw-reboot", [&system] { (void)system.Reboot(); })) (void)system.Reboot();
}

}  // namespace sys
