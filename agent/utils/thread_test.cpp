#include "utils/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "utils/testing_task.h"

namespace {

using namespace std::chrono_literals;

TEST(Thread, StartThreadReportsATaskThatCannotStart) {
  utils::testing::NoTaskStarts none;
  if (!none.Active()) GTEST_SKIP() << "cannot keep tasks from starting here";
  std::atomic<bool> ran{false};
  auto t = utils::StartThread("never", [&] { ran = true; });
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().String().find("cannot start task never: "), std::string::npos) << t.error().String();
  auto d = utils::StartDetached("never", [&] { ran = true; });
  EXPECT_FALSE(d);
  EXPECT_FALSE(ran);
}

// A task the program cannot do without waits until one can be had, saying
// why each time, and then runs: the program never ends for it.
TEST(Thread, StartWhenPossibleWaitsForATask) {
  std::optional<utils::testing::NoTaskStarts> none(std::in_place);
  if (!none->Active()) GTEST_SKIP() << "cannot keep tasks from starting here";
  std::vector<std::string> failures;
  std::atomic<bool> ran{false};
  auto t = utils::StartWhenPossible(
      "essential", [&ran] { ran = true; },
      [&](const utils::Error& e) {
        failures.push_back(e.String());
        if (failures.size() == 3) none.reset();  // threads can be had again
      },
      1ms);
  t.Join();
  EXPECT_TRUE(ran);
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_NE(failures[0].find("cannot start task essential"), std::string::npos) << failures[0];
}

}  // namespace
