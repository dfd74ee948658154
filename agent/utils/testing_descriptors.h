#pragma once
// Test support: a call made while the process is short of descriptors.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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
    // The limit bounds descriptor numbers, not their count: it is set just
    // above the lowest free one, so that with none to spare no new
    // descriptor can be had, whatever numbers the process inherited.
    int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowestFree >= 0) ::close(lowestFree);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFree < 0 ? 0 : lowestFree) + static_cast<rlim_t>(spare);
    ::setrlimit(RLIMIT_NOFILE, &low);
    results.push_back(call());
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  return results;
}

}  // namespace utils::testing
