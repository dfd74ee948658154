#pragma once
// Test support: a call made while the process is short of descriptors.
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace utils::testing {

// The results of `call` made with none, one, ... `upTo` descriptors to
// spare: where exactly a dial runs out depends on the libraries' own needs,
// so every point is tried.  The limit is the process's: only for tests
// that run alone in their process.
inline std::vector<std::string> ShortOfDescriptors(const std::function<std::string()>& call, int upTo = 12) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  std::vector<std::string> results;
  for (int spare = 0; spare <= upTo; ++spare) {
    rlim_t open = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    rlimit low = saved;
    low.rlim_cur = open - 1 + spare;  // the iterator's own descriptor is closed again
    ::setrlimit(RLIMIT_NOFILE, &low);
    results.push_back(call());
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  return results;
}

}  // namespace utils::testing
