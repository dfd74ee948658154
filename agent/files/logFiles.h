#pragma once
// The device's system log files: the current log /vlmr/logs/messages and
// the rotated ones /vlmr/logs/messages.0, .1, ... (how many follows the
// setting module/lognumfiles).
#include <string>
#include <vector>

#include "cfg/configFile.h"

namespace files {

struct LogFile {
  int index = -1;  // -1: the current log
  // The device path: /vlmr/logs/messages or /vlmr/logs/messages.<index>.
  std::string Path() const;
};

// Takes module/lognumfiles from `current` (the store as read at start-up),
// and reads it again after every change of the configuration files.  A
// value that cannot be read or is not a decimal integer leaves the count as
// it was; a count above 1000 reads as 1000.
void InitLogFiles(cfg::ConfigFile& config, const utils::Expected<cfg::ConfigMap>& current);

// The rotated logs from the highest number down to 0, then the current log.
std::vector<LogFile> ListLogFiles();

// The number of rotated logs in use (0 at start).
int LogNumFiles();
void SetLogNumFilesForTest(int n);

}  // namespace files
