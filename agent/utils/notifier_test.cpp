#include "utils/notifier.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/select.h"
#include "utils/testing_task.h"

namespace utils {
namespace {

using testing::kLong;
using testing::kShort;
using testing::Task;

std::string Text(const std::optional<std::any>& v) {
  if (!v) return "<closed or nothing>";
  if (!v->has_value()) return "<empty>";
  return std::any_cast<std::string>(*v);
}

TEST(Notifier, NotifyWithoutSubscribersReturns) {
  auto n = NewNotifier();
  Task t([&] {
    n->Notify();
    n->Notify(std::string("x"));
  });
  EXPECT_TRUE(t.DoneWithin());
}

TEST(Notifier, DeliversToEverySubscriberBeforeServingAgain) {
  Notifier n;
  auto a = n.Subscribe(), b = n.Subscribe();

  Task first([&] { n.Notify(std::string("one")); });
  EXPECT_TRUE(first.DoneWithin()) << "Notify returns once the task has taken the value";
  Task second([&] { n.Notify(std::string("two")); });
  EXPECT_FALSE(second.DoneWithin(kShort)) << "the task is still delivering \"one\"";
  // Subscribers are served in no particular order: take "one" from whichever
  // gets it first, then the other must still be waited for.
  std::string got;
  Select sel;
  sel.OnRecv(a, [&](std::optional<std::any> v) { got = Text(v); });
  sel.OnRecv(b, [&](std::optional<std::any> v) { got = Text(v); });
  sel.Timeout(kLong);
  int firstTaker = sel.Wait();
  ASSERT_GE(firstTaker, 0);
  EXPECT_EQ(got, "one");
  EXPECT_FALSE(second.DoneWithin(kShort)) << "the other subscriber has not taken \"one\" yet";
  EXPECT_EQ(Text((firstTaker == 0 ? b : a)->RecvFor(kLong)), "one");
  EXPECT_TRUE(second.DoneWithin());
  std::string bGot;
  Task readB([&] { bGot = Text(b->RecvFor(kLong)); });
  EXPECT_EQ(Text(a->RecvFor(kLong)), "two");
  ASSERT_TRUE(readB.DoneWithin());
  EXPECT_EQ(bGot, "two");

  n.Unsubscribe(b);
  n.Unsubscribe(b);  // unknown by now: ignored
  Task third([&] { n.Notify(); });
  EXPECT_EQ(Text(a->RecvFor(kLong)), "<empty>");
  EXPECT_TRUE(third.DoneWithin());
  EXPECT_FALSE(b->RecvFor(kShort)) << "an unsubscribed queue gets nothing";
  EXPECT_FALSE(b->Closed()) << "Unsubscribe does not close the queue";
}

// A subscriber leaves its read loop, then unsubscribes: a value published
// in between must not hold it (and the task) for good.
TEST(Notifier, UnsubscribeIsServedWhileADeliveryWaits) {
  Notifier n;
  auto leaving = n.Subscribe(), staying = n.Subscribe();
  Task publish([&] { n.Notify(std::string("one")); });
  ASSERT_TRUE(publish.DoneWithin());
  Task unsubscribe([&] { n.Unsubscribe(leaving); });
  EXPECT_TRUE(unsubscribe.DoneWithin()) << "Unsubscribe waited for the delivery to the leaving subscriber";
  EXPECT_EQ(Text(staying->RecvFor(kLong)), "one");
  EXPECT_FALSE(leaving->RecvFor(kShort)) << "the value went to a subscriber that had left";
  Task next([&] { n.Notify(std::string("two")); });
  EXPECT_EQ(Text(staying->RecvFor(kLong)), "two");
  EXPECT_TRUE(next.DoneWithin());
  EXPECT_FALSE(leaving->RecvFor(kShort));
}

TEST(Notifier, StopEndsTheTaskEvenWhileDelivering) {
  auto n = NewNotifier();
  auto stuck = n->Subscribe();  // never read
  n->Notify();
  Task destroy([&] { n.reset(); });
  EXPECT_TRUE(destroy.DoneWithin());

  Notifier stopped;
  stopped.Stop();
  Task later([&] {
    auto q = stopped.Subscribe();
    stopped.Notify();
    stopped.Unsubscribe(q);
  });
  EXPECT_TRUE(later.DoneWithin()) << "calls after Stop return at once";
}

}  // namespace
}  // namespace utils
