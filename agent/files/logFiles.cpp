#include "files/logFiles.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "utils/format.h"
#include "utils/strconv.h"

namespace files {
namespace {

std::atomic<int> logNumFiles{0};

// Far more rotated logs than a router keeps; a larger setting would make
// the list of names alone take more memory than the device has.
constexpr int64_t kMaxLogFiles = 1000;

void readLogNumFiles(const utils::Expected<cfg::ConfigMap>& c) {
  if (!c) return;
  auto section = c->find("module");
  if (section == c->end()) return;
  auto key = section->second.find("lognumfiles");
  if (key == section->second.end()) return;
  auto n = utils::ParseInt(key->second, "strconv.Atoi");
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return;
  logNumFiles = static_cast<int>(std::min(*n, kMaxLogFiles));
}

}  // namespace

std::string LogFile::Path() const {
  std::string name = index == -1 ? "messages" : utils::Sprintf("messages.%d", index);
  return utils::Sprintf("%s/%s", "/vlmr/logs", name);
}

void InitLogFiles(cfg::ConfigFile& config, const utils::Expected<cfg::ConfigMap>& current) {
  readLogNumFiles(current);
  config.AddEventHandler([&config](cfg::FileEventType) { readLogNumFiles(config.Read()); });
}

std::vector<LogFile> ListLogFiles() {
  std::vector<LogFile> out;
  for (int i = logNumFiles.load() - 1; i >= 0; --i) out.push_back(LogFile{i});
  out.push_back(LogFile{-1});
  return out;
}

int LogNumFiles() { return logNumFiles.load(); }
void SetLogNumFilesForTest(int n) { logNumFiles = n; }

}  // namespace files
