#pragma once
// Test helper: runs a function on a named thread and lets the test wait for
// its end with a bound, so a blocking bug fails the test instead of hanging it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "utils/chan.h"
#include "utils/thread.h"

namespace utils::testing {

using namespace std::chrono_literals;

// Sanitizer builds bring their own allocator and map memory per task: a
// memory figure of this process means nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Long enough for a loaded machine; only reached when something is broken.
inline constexpr auto kLong = 10s;
// For "has not happened (yet)" checks.
inline constexpr auto kShort = 50ms;

class Task {
 public:
  explicit Task(std::function<void()> fn)
      : done_(MakeChan<std::monostate>()), t_("test-task", [fn = std::move(fn), done = done_] {
          fn();
          done->Close();
        }) {}
  bool Done() const { return done_->Closed(); }
  // True when the function returned within d.
  template <class Rep, class Per>
  bool DoneWithin(std::chrono::duration<Rep, Per> d) const {
    done_->RecvFor(d);
    return done_->Closed();
  }
  bool DoneWithin() const { return DoneWithin(kLong); }

 private:
  ChanPtr<std::monostate> done_;
  Thread t_;
};

// While it lives, no task can be started (every new stack would be larger
// than the address space; half of a 32-bit one can still be had): for tests
// of what happens when a thread cannot be started. Threads started before
// keep running.
class NoTaskStarts {
 public:
  NoTaskStarts() { ok_ = SetTaskStackSize(SIZE_MAX & ~std::size_t{0xFFFF}) == 0; }
  ~NoTaskStarts() { SetTaskStackSize(); }
  NoTaskStarts(const NoTaskStarts&) = delete;
  NoTaskStarts& operator=(const NoTaskStarts&) = delete;
  bool Active() const { return ok_; }

 private:
  bool ok_ = false;
};

// The names of this process's threads that start with `prefix`, sorted:
// which long-lived tasks a service keeps.
inline std::vector<std::string> TaskNames(std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// TaskNames once they are `want`, or as they are after kLong: a task just
// started carries its creator's name until it has named itself.
inline std::vector<std::string> TaskNamesOnce(std::string_view prefix, const std::vector<std::string>& want) {
  const auto until = std::chrono::steady_clock::now() + kLong;
  auto names = TaskNames(prefix);
  while (names != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    names = TaskNames(prefix);
  }
  return names;
}

}  // namespace utils::testing
