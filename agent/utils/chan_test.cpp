#include "utils/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "utils/select.h"
#include "utils/testing_task.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using testing::kLong;
using testing::kShort;
using testing::Task;

TEST(Chan, UnbufferedSendWaitsUntilTaken) {
  auto ch = MakeChan<int>(0);
  int nothing = 1;
  EXPECT_FALSE(ch->TrySend(nothing)) << "no receiver waits";
  EXPECT_EQ(nothing, 1) << "a failed TrySend leaves the value";
  EXPECT_FALSE(ch->TryRecv());

  Task sender([&] { EXPECT_TRUE(ch->Send(7)); });
  EXPECT_FALSE(sender.DoneWithin(kShort)) << "Send returned with nobody receiving";
  EXPECT_EQ(ch->RecvFor(kLong), 7);
  EXPECT_TRUE(sender.DoneWithin());
}

TEST(Chan, TimedOutSendIsWithdrawn) {
  auto ch = MakeChan<std::string>(0);
  EXPECT_FALSE(ch->SendFor(std::string("late"), 20ms));
  EXPECT_FALSE(ch->TryRecv()) << "a timed-out send must not be received later";
  EXPECT_FALSE(ch->RecvFor(20ms));
  std::string v = "x";
  EXPECT_FALSE(ch->TrySend(v)) << "a timed-out receive must not take values later";
}

TEST(Chan, BufferedKeepsOrderAndBlocksWhenFull) {
  auto ch = MakeChan<int>(2);
  EXPECT_TRUE(ch->Send(1));
  EXPECT_TRUE(ch->Send(2));
  EXPECT_EQ(ch->Len(), 2u);
  Task third([&] { EXPECT_TRUE(ch->Send(3)); });
  EXPECT_FALSE(third.DoneWithin(kShort)) << "Send on a full buffer must wait";
  EXPECT_EQ(ch->Recv(), 1);
  EXPECT_TRUE(third.DoneWithin());
  EXPECT_EQ(ch->Recv(), 2);
  EXPECT_EQ(ch->Recv(), 3);
  EXPECT_FALSE(ch->TryRecv());
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  for (size_t cap : {0u, 1u, 3u}) {
    SCOPED_TRACE(cap);
    auto rx = MakeChan<int>(cap);
    std::atomic<int> woke{0};
    std::vector<std::unique_ptr<Task>> receivers;
    for (int i = 0; i < 3; i++)
      receivers.push_back(std::make_unique<Task>([&] {
        EXPECT_EQ(rx->Recv(), std::nullopt);
        woke++;
      }));

    auto tx = MakeChan<int>(cap);
    for (size_t i = 0; i < cap; i++) ASSERT_TRUE(tx->Send(int(i)));
    std::vector<std::unique_ptr<Task>> senders;
    for (int i = 0; i < 3; i++)
      senders.push_back(std::make_unique<Task>([&] {
        EXPECT_FALSE(tx->Send(99));
        woke++;
      }));

    EXPECT_FALSE(receivers[0]->DoneWithin(kShort));
    EXPECT_FALSE(senders[0]->DoneWithin(kShort));
    rx->Close();
    tx->Close();
    tx->Close();  // idempotent
    for (auto& t : receivers) EXPECT_TRUE(t->DoneWithin());
    for (auto& t : senders) EXPECT_TRUE(t->DoneWithin());
    EXPECT_EQ(woke, 6);

    // Buffered items survive the close, then the channel reports its end.
    for (size_t i = 0; i < cap; i++) EXPECT_EQ(tx->Recv(), int(i));
    EXPECT_EQ(tx->Recv(), std::nullopt);
    EXPECT_EQ(tx->RecvFor(1ms), std::nullopt);
    EXPECT_FALSE(tx->Send(5));
    int v = 5;
    EXPECT_FALSE(tx->TrySend(v));
    EXPECT_TRUE(tx->Closed());
  }
}

TEST(Select, ReceivesFromPlainBlockedSend) {
  auto a = MakeChan<int>(0);
  auto b = MakeChan<std::string>(0);
  Task sender([&] { EXPECT_TRUE(b->Send("hello")); });
  std::optional<std::string> got;
  Select sel;
  sel.OnRecv(a, [&](std::optional<int>) { ADD_FAILURE() << "a never sends"; });
  sel.OnRecv(b, [&](std::optional<std::string> v) { got = std::move(v); });
  sel.Timeout(kLong, [] { ADD_FAILURE() << "timed out"; });
  EXPECT_EQ(sel.Wait(), 1);
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(sender.DoneWithin());
}

TEST(Select, SendToUnbufferedCompletesOnlyWhenTaken) {
  auto ch = MakeChan<int>(0);
  std::atomic<int> which{-5};
  bool sent = false;
  Task selector([&] {
    Select sel;
    sel.OnSend(ch, 42, [&](bool ok) { sent = ok; });
    sel.Timeout(kLong);
    which = sel.Wait();
  });
  EXPECT_FALSE(selector.DoneWithin(kShort)) << "select-send completed with no receiver";
  EXPECT_EQ(ch->RecvFor(kLong), 42);
  ASSERT_TRUE(selector.DoneWithin());
  EXPECT_EQ(which, 0);
  EXPECT_TRUE(sent);
}

TEST(Select, CompletesExactlyOneOfSeveralSends) {
  // Both receivers are waiting; the select must hand its value to one only.
  for (int round = 0; round < 200; round++) {
    auto c1 = MakeChan<int>(0), c2 = MakeChan<int>(0);
    std::atomic<int> received{0};
    Task r1([&] { if (c1->Recv()) received++; });
    Task r2([&] { if (c2->Recv()) received++; });
    Select sel;
    sel.OnSend(c1, 1, [] {});
    sel.OnSend(c2, 2, [] {});
    sel.Timeout(kLong);
    EXPECT_GE(sel.Wait(), 0);
    c1->Close();  // ends the receiver that got nothing
    c2->Close();
    ASSERT_TRUE(r1.DoneWithin());
    ASSERT_TRUE(r2.DoneWithin());
    EXPECT_EQ(received, 1);
  }
}

TEST(Select, TimeoutDefaultAndNullCases) {
  auto ch = MakeChan<int>(0);
  ChanPtr<int> none;
  bool timedOut = false;
  Select sel;
  sel.OnRecv(ch, [](std::optional<int>) { ADD_FAILURE(); });
  sel.OnRecv(none, [](std::optional<int>) { ADD_FAILURE(); });
  sel.OnSend(none, 1, [] { ADD_FAILURE(); });
  sel.Timeout(10ms, [&] { timedOut = true; });
  EXPECT_EQ(sel.Wait(), Select::kTimeout);
  EXPECT_TRUE(timedOut);
  int v = 3;
  EXPECT_FALSE(ch->TrySend(v)) << "the timed-out select left a receiver behind";

  bool dflt = false;
  Select poll;
  poll.OnRecv(ch, [](std::optional<int>) { ADD_FAILURE(); });
  poll.Default([&] { dflt = true; });
  EXPECT_EQ(poll.Wait(), Select::kDefault);
  EXPECT_TRUE(dflt);
}

TEST(Select, CloseWakesSelectCases) {
  auto rx = MakeChan<int>(0), tx = MakeChan<int>(0);
  std::optional<int> got = 1;
  std::optional<bool> sent;
  Task r([&] {
    Select sel;
    sel.OnRecv(rx, [&](std::optional<int> v) { got = v; });
    sel.Timeout(kLong);
    EXPECT_EQ(sel.Wait(), 0);
  });
  Task s([&] {
    Select sel;
    sel.OnSend(tx, 5, [&](bool ok) { sent = ok; });
    sel.Timeout(kLong);
    EXPECT_EQ(sel.Wait(), 0);
  });
  EXPECT_FALSE(r.DoneWithin(kShort));
  rx->Close();
  tx->Close();
  ASSERT_TRUE(r.DoneWithin());
  ASSERT_TRUE(s.DoneWithin());
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(sent, false);
}

TEST(Select, StopSignalBroadcasts) {
  StopSignal stop;
  auto work = MakeChan<int>(0);
  std::atomic<int> stopped{0};
  std::vector<std::unique_ptr<Task>> tasks;
  for (int i = 0; i < 4; i++)
    tasks.push_back(std::make_unique<Task>([&] {
      for (;;) {
        bool done = false;
        Select sel;
        sel.OnRecv(work, [](std::optional<int>) {});
        sel.OnRecv(stop.C(), [&] { done = true; });
        sel.Wait();
        if (done) break;
      }
      stopped++;
    }));
  EXPECT_FALSE(stop.WaitFor(1ms));
  stop.Stop();
  for (auto& t : tasks) EXPECT_TRUE(t->DoneWithin());
  EXPECT_EQ(stopped, 4);
  EXPECT_TRUE(stop.Stopped());
  EXPECT_TRUE(stop.WaitFor(1ms));
}

TEST(Select, PicksFairlyAmongReadyCases) {
  auto a = MakeChan<int>(1), b = MakeChan<int>(1), never = MakeChan<int>(0);
  std::map<int, int> count;
  Select sel;
  sel.OnRecv(a, [&](std::optional<int>) { a->Send(0); });
  sel.OnRecv(never, [](std::optional<int>) {});
  sel.OnRecv(b, [&](std::optional<int>) { b->Send(0); });
  a->Send(0);
  b->Send(0);
  for (int i = 0; i < 2000; i++) count[sel.Wait()]++;
  EXPECT_GT(count[0], 700);
  EXPECT_GT(count[2], 700);
  EXPECT_EQ(count.count(1), 0u);
}

// Producers and consumers mixing plain and select operations, over several
// capacities: every value arrives exactly once and nobody is left waiting.
TEST(Chan, ManyProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  for (size_t cap : {0u, 1u, 16u}) {
    SCOPED_TRACE(cap);
    auto ch = MakeChan<int>(cap);
    StopSignal stop;
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::vector<std::unique_ptr<Task>> producers, consumers;
    for (int p = 0; p < kProducers; p++)
      producers.push_back(std::make_unique<Task>([&, p] {
        for (int i = 0; i < kPerProducer; i++) {
          int v = p * kPerProducer + i;
          if (p % 2 == 0) {
            ASSERT_TRUE(ch->Send(v));
          } else {
            bool ok = false;
            Select sel;
            sel.OnSend(ch, v, [&](bool s) { ok = s; });
            sel.OnRecv(stop.C(), [] {});
            sel.Wait();
            ASSERT_TRUE(ok);
          }
        }
      }));
    for (int c = 0; c < kConsumers; c++)
      consumers.push_back(std::make_unique<Task>([&, c] {
        for (;;) {
          std::optional<int> v;
          if (c % 2 == 0) {
            v = ch->Recv();
          } else {
            Select sel;
            sel.OnRecv(ch, [&](std::optional<int> x) { v = x; });
            sel.Wait();
          }
          if (!v) return;
          seen[*v]++;
        }
      }));
    for (auto& t : producers) ASSERT_TRUE(t->DoneWithin());
    ch->Close();
    for (auto& t : consumers) ASSERT_TRUE(t->DoneWithin());
    for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i], 1) << "value " << i;
  }
}

// Two tasks bounce a counter back and forth; a lost wake-up stalls the game.
TEST(Select, PingPongLosesNoWakeUps) {
  auto ping = MakeChan<int>(0), pong = MakeChan<int>(0);
  constexpr int kRounds = 5000;
  Task other([&] {
    for (;;) {
      auto v = ping->Recv();
      if (!v) return;
      Select sel;
      sel.OnSend(pong, *v + 1, [] {});
      sel.Wait();
    }
  });
  int v = 0;
  for (int i = 0; i < kRounds; i++) {
    Select out;
    out.OnSend(ping, v, [] {});
    out.Timeout(kLong, [] { FAIL() << "send stalled"; });
    ASSERT_EQ(out.Wait(), 0);
    std::optional<int> back;
    Select in;
    in.OnRecv(pong, [&](std::optional<int> x) { back = x; });
    in.Timeout(kLong);
    ASSERT_EQ(in.Wait(), 0);
    v = *back;
  }
  EXPECT_EQ(v, kRounds);
  ping->Close();
  EXPECT_TRUE(other.DoneWithin());
}

TEST(Thread, NamesTheThreadAndPassesStopToken) {
  auto name = MakeChan<std::string>(1);
  {
    Thread t("a-rather-long-thread-name", [&](std::stop_token st) {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name->Send(buf);
      while (!st.stop_requested()) {
        std::mutex m;
        std::unique_lock lk(m);
        std::condition_variable_any cv;
        cv.wait(lk, st, [] { return false; });
      }
    });
  }  // destruction stops and joins
  EXPECT_EQ(name->RecvFor(kLong), "a-rather-long-t");

  int sum = 0;
  {
    Thread t("adder", [&](int a, int b) { sum = a + b; }, 2, 3);
  }
  EXPECT_EQ(sum, 5);
}

}  // namespace
}  // namespace utils
