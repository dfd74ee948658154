#include "utils/reticker.h"

#include <gtest/gtest.h>

#include "utils/testing_task.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using testing::kLong;
using testing::Task;

TEST(Reticker, TicksAndRestartReplacesThePeriod) {
  Reticker t;
  t.Start(1h);
  t.Start(5ms);  // the hour-long timer must be gone
  auto first = t.C()->RecvFor(kLong);
  ASSERT_TRUE(first);
  auto second = t.C()->RecvFor(kLong);
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);

  // Once Start has returned, no tick of the old period arrives.
  t.Start(1h);
  EXPECT_FALSE(t.C()->RecvFor(100ms));
}

TEST(Reticker, StopAndShutdown) {
  Reticker t;
  Task idle([&] {
    t.Stop();  // never started
    t.Stop();
  });
  ASSERT_TRUE(idle.DoneWithin());
  EXPECT_FALSE(t.C()->Closed());

  t.Start(5ms);
  ASSERT_TRUE(t.C()->RecvFor(kLong));
  t.Stop();
  t.Stop();
  EXPECT_FALSE(t.C()->RecvFor(100ms)) << "a tick after Stop returned";
  EXPECT_FALSE(t.C()->Closed()) << "Stop leaves C open";

  t.Shutdown();
  EXPECT_EQ(t.C()->RecvFor(kLong), std::nullopt);
  EXPECT_TRUE(t.C()->Closed());
  Task again([&] {
    t.Shutdown();
    t.Start(5ms);  // ignored after shutdown
    t.Stop();
  });
  EXPECT_TRUE(again.DoneWithin());
  EXPECT_EQ(t.C()->RecvFor(kLong), std::nullopt);
}

TEST(Reticker, ShutdownWhileTickingClosesC) {
  Reticker t;
  t.Start(1ms);
  ASSERT_TRUE(t.C()->RecvFor(kLong));
  t.Shutdown();
  // Shutdown returns once the control task has the request; ticks handed
  // over before it stops the copier may still arrive. Then C ends.
  int late = 0;
  while (t.C()->RecvFor(kLong)) ASSERT_LT(++late, 100) << "C never closed";
  EXPECT_TRUE(t.C()->Closed());
}

TEST(Reticker, SlowConsumerMissesTicksInsteadOfQueueing) {
  Reticker t;
  t.Start(10ms);
  ASSERT_TRUE(t.C()->RecvFor(kLong));
  // Stay away for many periods.
  StopSignal never;
  never.WaitFor(300ms);
  auto back = Reticker::Clock::now();
  int stale = 0;
  for (;;) {
    auto tick = t.C()->RecvFor(kLong);
    ASSERT_TRUE(tick);
    if (*tick >= back) break;
    stale++;
  }
  // One tick in the timer's slot and one in the copier's hands at most.
  EXPECT_GE(stale, 1);
  EXPECT_LE(stale, 2);
}

TEST(Reticker, DestructionDoesNotWaitForTheConsumer) {
  auto t = NewReticker();
  t->Start(1ms);
  ASSERT_TRUE(t->C()->RecvFor(kLong));
  Task destroy([&] { t.reset(); });  // the copier is blocked handing over a tick
  EXPECT_TRUE(destroy.DoneWithin());
}

}  // namespace
}  // namespace utils
