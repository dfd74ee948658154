#include "utils/proclist.h"

#include <dirent.h>

#include <cstdlib>

#include "utils/readfile.h"

namespace utils {

bool StatusShowsEnded(std::string_view status) {
  auto at = status.find("\nState:");
  if (at == std::string_view::npos) return false;
  at = status.find_first_not_of(" \t", at + 7);
  return at != std::string_view::npos && (status[at] == 'Z' || status[at] == 'X');
}

std::vector<pid_t> ProcessIds() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pids.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
  }
  ::closedir(d);
  return pids;
}

std::string RunningProcessName(pid_t pid) {
  auto status = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
  if (!status || !status->starts_with("Name:") || StatusShowsEnded(*status)) return "";
  std::string name = status->substr(5, status->find('\n') - 5);
  name.erase(0, name.find_first_not_of(" \t"));
  return name;
}

std::vector<std::string> CommandLine(pid_t pid) {
  std::vector<std::string> words;
  auto text = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return words;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    words.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return words;
}

}  // namespace utils
