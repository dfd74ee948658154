#pragma once
// How the connect loop paces itself: the pause before a redial, the rate
// limit of its repeated failure lines and the repeats of the clock check.
// All of them measure time on the steady clock: a clock that is set (by
// ntpdate, by the manager, by a user) must neither silence them nor set
// them off.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace conn {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// The pause after a failed dial: 10 to 12 s, drawn afresh for every attempt,
// so that routers that lost their manager together do not redial in step.
std::chrono::milliseconds ReconnectPause();

// Allows a line once per period for each (unformatted) text.
class LogLimiter {
 public:
  explicit LogLimiter(std::chrono::steady_clock::duration period, SteadyNow now = std::chrono::steady_clock::now);
  bool TimeToLog(const std::string& text);

 private:
  const std::chrono::steady_clock::duration period_;
  const SteadyNow now_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
};

// Sets the clock from the network when it is far in the past.  A router
// without a clock of its own boots in 2000, and TLS fails until the clock
// is set; so the check is made again before later dials, at most once per
// retry period, also after the year was found fine (the clock may go back
// while the dials fail); each connect loop's first dial reads a clock found
// fine at once.
class ClockCheck {
 public:
  using Runner = std::function<utils::Expected<std::string>(const std::vector<std::string>&)>;
  static constexpr std::chrono::minutes retryPeriod{1};

  ClockCheck(Runner run, SteadyNow now = std::chrono::steady_clock::now);
  // At the start of a connect loop: a clock found fine is read again.
  void NewLoop();
  // Before a dial: the check, when it is due.
  void RunIfDue();

 private:
  bool check();  // true when the year is fine

  const Runner run_;
  const SteadyNow now_;
  std::mutex mu_;
  bool fine_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace conn
