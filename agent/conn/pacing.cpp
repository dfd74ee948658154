#include "conn/pacing.h"

#include <random>

#include "syslogger/syslogger.h"
#include "utils/strconv.h"

namespace conn {
namespace {

constexpr auto reconnectDuration = std::chrono::seconds(10);
constexpr auto reconnectSpread = std::chrono::seconds(2);
constexpr int baseYear = 2016;
constexpr int maxYearDiffAllowed = 10;
constexpr const char* ntpServer = "pool.ntp.org";

}  // namespace

std::chrono::milliseconds ReconnectPause() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> spread(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(reconnectSpread).count());
  std::lock_guard lk(mu);
  return reconnectDuration + std::chrono::milliseconds(spread(rng));
}

LogLimiter::LogLimiter(std::chrono::steady_clock::duration period, SteadyNow now)
    : period_(period), now_(std::move(now)) {}

bool LogLimiter::TimeToLog(const std::string& text) {
  auto now = now_();
  std::lock_guard lk(mu_);
  auto it = last_.find(text);
  if (it != last_.end() && now - it->second < period_) return false;
  last_[text] = now;
  return true;
}

ClockCheck::ClockCheck(Runner run, SteadyNow now) : run_(std::move(run)), now_(std::move(now)) {}

void ClockCheck::NewLoop() {
  std::lock_guard lk(mu_);
  if (!fine_) return;  // an off clock keeps its pause
  fine_ = false;
  last_.reset();
}

void ClockCheck::RunIfDue() {
  std::lock_guard lk(mu_);
  auto now = now_();
  // A clock found fine is read again too while the dials keep failing: it
  // may have gone back since (a failed dial is then a TLS failure that only
  // setting the clock ends).
  if (last_ && now - *last_ < retryPeriod) return;
  last_ = now;
  fine_ = check();
}

bool ClockCheck::check() {
  // `date +%Y`, not a field of date's whole line: that line pads a
  // one-digit day with a space, which shifts every later field.
  auto out = run_({"/bin/sh", "-c", "date +%Y"});
  if (!out) {
    syslogger::Error("Failed to get date, err: ", out.error());
    return false;
  }
  std::string text = *out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  syslogger::Debugf("Got the year as: %v", text);
  auto year = utils::ParseInt(text, "strconv.Atoi");
  if (!year) {
    syslogger::Error("Error getting year: ", year.error());
    return false;
  }
  if (baseYear - *year < maxYearDiffAllowed) return true;
  syslogger::Notice("Server date/time not in sync, ntpdate command required");
  auto r = run_({"/bin/sh", "-c", std::string("ntpdate -s ") + ntpServer});
  if (!r) syslogger::Errorf("Failed to update date and time error: %s\n", r.error());
  return false;
}

}  // namespace conn
