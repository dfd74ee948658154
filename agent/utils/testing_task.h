#pragma once
// Test helper: runs a function on a named thread and lets the test wait for
// its end with a bound, so a blocking bug fails the test instead of hanging it.

#include <chrono>
#include <functional>
#include <variant>

#include "utils/chan.h"
#include "utils/thread.h"

namespace utils::testing {

using namespace std::chrono_literals;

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

}  // namespace utils::testing
