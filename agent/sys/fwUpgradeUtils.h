#pragma once
// Pieces of a firmware update: image files of a directory, the running and
// the target firmware version, and the checks of a downloaded image.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/error.h"

namespace sys {

// The image files of `dir` in name order: whole entry names ending in
// ".img" (directories excluded).  "Failed to read from:" is logged when
// the directory cannot be read.
utils::Expected<std::vector<std::string>> getExistingFwFiles(const std::string& dir);

// Removes the image files of `dir`; stops at the first that cannot be
// removed.
utils::Status removeOldFirmwareImage(const std::string& dir);

// The part of the URL after its last "/".
utils::Expected<std::string> getFileName(const std::string& url);

struct FirmwareVersion {
  std::string Text;
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
};

// VERSION, MAJOR_VER and MINOR_VER of /etc/os-release, read between double
// quotes.
utils::Expected<FirmwareVersion> readCurrentFirmwareVersion();
FirmwareVersion parseOsReleaseVersion(const std::string& content, bool& found);

// The first "N.N.N" of a file name; empty text when there is none.
FirmwareVersion parseTargetVersionFromFilename(const std::string& name);

// Whether going from `running` to `target` is a refused downgrade (from
// 1.14 or later to 1.13 or earlier).
bool isForbiddenDowngrade(const FirmwareVersion& running, const FirmwareVersion& target);

// Whether wget may be given the URL: http, https and ftp only, so that it
// can never be read as an option or name a local file.
bool isDownloadUrl(const std::string& url);

// The MD5 digest of a file as lower-case hexadecimal.
utils::Expected<std::string> fileMd5(const std::string& path);

// How long a download may go without progress (its file neither grew nor
// changed) before it is ended with SIGTERM, and how long it then has to end
// before SIGKILL.  A server that goes silent would otherwise hold the update
// for as long as the download program cares to wait.
struct DownloadLimits {
  std::chrono::milliseconds stall = std::chrono::seconds(120);
  std::chrono::milliseconds grace = std::chrono::seconds(5);
};
// The limits, with the stall limit lowered to `stallMs` milliseconds when
// that is a positive number (FIRMWARE_STALL_LIMIT_MS, for tests).
DownloadLimits downloadLimits(const char* stallMs);

// Runs the download program `argv`, which writes `file`, to its end; a
// download that stalls fails with "download made no progress for N s".
utils::Status runDownload(const std::vector<std::string>& argv, const std::string& file, const DownloadLimits& limits);

// Puts the image at `destination`: renamed when both are on one file
// system, else copied to a temporary beside it and renamed over it, then
// the source removed.  Either way the image and its directory are synced:
// the device reboots right after and must find the image whole.  A failure
// leaves neither a temporary nor a partial image at `destination`.
utils::Status installImage(const std::string& source, const std::string& destination);

}  // namespace sys
