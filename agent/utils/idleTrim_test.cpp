#include "utils/idleTrim.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/testing_task.h"
#include "utils/thread.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

using testing::kSanitized;

bool TrimTaskRunning() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "heap-trim") return true;
  }
  return false;
}

bool WaitFor(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// After work, one trim once the work stops (not one per piece of work), the
// freed heap given back, and no task left behind while idle.
TEST(IdleTrim, OnceAfterWorkEndsThenNothingRuns) {
  SetTrimQuietForTesting(300ms);
  ASSERT_TRUE(WaitFor([] { return !TrimTaskRunning(); }));
  const int before = IdleTrims(), gaveBack = IdleTrimsThatGaveBack();

  // Work that leaves freed memory behind in the middle of the heap: the
  // last block keeps the heap's top in place, so only a trim returns it.
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 4000; ++i) {
    blocks.emplace_back(new char[1000]);
    std::fill_n(blocks.back().get(), 1000, 0);
  }
  auto last = std::move(blocks.back());
  blocks.clear();
  const size_t kept = ResidentBytes();

  // Pieces of work ending closer together than the quiet period: tasks too.
  for (int i = 0; i < 5; ++i) {
    WorkDone();
    Thread t("worker", [] {});
    t.Join();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(TrimTaskRunning());
  ASSERT_TRUE(WaitFor([&] { return IdleTrims() > before && !TrimTaskRunning(); }));
  EXPECT_EQ(IdleTrims(), before + 1);
  if (!kSanitized) {
    EXPECT_EQ(IdleTrimsThatGaveBack(), gaveBack + 1);
#if defined(__x86_64__)
    // The emulator that runs the router build's tests keeps the pages.
    EXPECT_LT(ResidentBytes() + 3'000'000u, kept);
#endif
  }
  (void)kept;
  EXPECT_EQ(last[0], 0);
  SetTrimQuietForTesting(kTrimQuiet);
}

}  // namespace
}  // namespace utils
