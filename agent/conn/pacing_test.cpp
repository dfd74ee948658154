#include "conn/pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "syslogger/testing.h"

namespace conn {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

const Argv kDate = {"/bin/sh", "-c", "date +%Y"};
const Argv kNtpdate = {"/bin/sh", "-c", "ntpdate -s pool.ntp.org"};

// A steady clock moved by hand, and the shell commands of the check with
// scripted answers.
struct Rig {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  utils::Expected<std::string> year = std::string("2000\n");
  utils::Expected<std::string> ntpdate = std::string();
  std::vector<Argv> calls;
  ClockCheck check{[this](const Argv& argv) {
                     calls.push_back(argv);
                     return argv == kDate ? year : ntpdate;
                   },
                   [this] { return now; }};

  std::vector<Argv> Take() { return std::exchange(calls, {}); }
};

TEST(ClockCheck, YearDecidesWhetherTheClockIsSet) {
  struct Case {
    utils::Expected<std::string> dateOut;
    std::vector<Argv> calls;
    std::string logged;
  } cases[] = {
      {std::string("2000\n"), {kDate, kNtpdate}, "Server date/time not in sync, ntpdate command required"},
      {std::string("2006\r\n"), {kDate, kNtpdate}, "Server date/time not in sync, ntpdate command required"},
      {std::string("2007\n"), {kDate}, "Got the year as: 2007"},
      {std::string("2026\n"), {kDate}, "Got the year as: 2026"},
      // What field 6 of date's whole line gave on the 1st to 9th of a month.
      {std::string("UTC\n"), {kDate}, "Error getting year: "},
      {utils::Fail("exit status 127"), {kDate}, "Failed to get date, err: exit status 127"},
  };
  for (const auto& c : cases) {
    syslogger::testing::CapturedLog log;
    Rig rig;
    rig.year = c.dateOut;
    rig.check.RunIfDue();
    EXPECT_EQ(rig.calls, c.calls) << c.logged;
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
  }
}

TEST(ClockCheck, RepeatsAtMostOnceAMinuteWhileTheYearIsOff) {
  syslogger::testing::CapturedLog log;
  Rig rig;
  rig.ntpdate = utils::Fail("exit status 1");
  rig.check.RunIfDue();
  EXPECT_EQ(rig.Take(), (std::vector<Argv>{kDate, kNtpdate}));
  EXPECT_NE(log.Text().find("Failed to update date and time error: exit status 1\n"), std::string::npos);

  // Dials ten seconds apart: one check a minute.
  rig.now += 59s;
  rig.check.RunIfDue();
  EXPECT_TRUE(rig.Take().empty());
  rig.now += 1s;
  rig.check.RunIfDue();
  EXPECT_EQ(rig.Take(), (std::vector<Argv>{kDate, kNtpdate}));

  // A new connect loop keeps the pause of a clock still off.
  rig.now += 10s;
  rig.check.NewLoop();
  rig.check.RunIfDue();
  EXPECT_TRUE(rig.Take().empty());

  // Set at last: read once more, then once a minute while the dials fail,
  // never set again while it stays fine.
  rig.year = std::string("2026\n");
  rig.now += 50s;
  rig.check.RunIfDue();
  EXPECT_EQ(rig.Take(), std::vector<Argv>{kDate});
  rig.now += 59s;
  rig.check.RunIfDue();
  EXPECT_TRUE(rig.Take().empty());
  rig.now += 1s;
  rig.check.RunIfDue();
  EXPECT_EQ(rig.Take(), std::vector<Argv>{kDate});

  // Gone back to 2000 between two failed dials of one loop: set within a
  // minute.
  rig.year = std::string("2000\n");
  rig.now += 60s;
  rig.check.RunIfDue();
  EXPECT_EQ(rig.Take(), (std::vector<Argv>{kDate, kNtpdate}));
  rig.year = std::string("2026\n");
  rig.now += 60s;
  rig.check.RunIfDue();
  rig.Take();

  // Each connect loop reads a clock found fine once, as its first dial.
  rig.check.NewLoop();
  rig.check.RunIfDue();
  rig.check.RunIfDue();
  EXPECT_EQ(rig.Take(), std::vector<Argv>{kDate});
}

TEST(LogLimiter, OneLinePerTextAndHourOfSteadyTime) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  LogLimiter limiter(1h, [&] { return now; });
  EXPECT_TRUE(limiter.TimeToLog("FAILED to Create Connection "));
  EXPECT_TRUE(limiter.TimeToLog("FAILED to connect to server: %v"));
  now += 59min;
  EXPECT_FALSE(limiter.TimeToLog("FAILED to Create Connection "));
  now += 1min;
  EXPECT_TRUE(limiter.TimeToLog("FAILED to Create Connection "));
  EXPECT_FALSE(limiter.TimeToLog("FAILED to Create Connection "));
  EXPECT_TRUE(limiter.TimeToLog("FAILED to connect to server: %v"));
}

TEST(ReconnectPause, SpreadOverTenToTwelveSeconds) {
  std::set<std::chrono::milliseconds> seen;
  for (int i = 0; i < 200; ++i) {
    auto p = ReconnectPause();
    ASSERT_GE(p, 10s);
    ASSERT_LE(p, 12s);
    seen.insert(p);
  }
  // Uniform over the span: both ends are reached within 200 draws.
  EXPECT_LT(*seen.begin(), 10500ms);
  EXPECT_GT(*seen.rbegin(), 11500ms);
  EXPECT_GT(seen.size(), 100u);
}

}  // namespace
}  // namespace conn
