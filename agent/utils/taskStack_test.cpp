#include "utils/taskStack.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "utils/testing_task.h"
#include "utils/thread.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

using testing::kSanitized;

int Mappings() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// Tasks that ran side by side leave no stack behind once released, and
// run with their name and the default stack size.
TEST(ShortTask, StacksGoneOnceTheTasksEnd) {
  ASSERT_EQ(SetTaskStackSize(), 0);
  mallopt(M_ARENA_MAX, 1);                            // as in the agent: no arena per task among the mappings
  const int before = Mappings(), held = TasksHeld();  // tasks of other tests live on
  constexpr int kTasks = 24;
  std::latch all(kTasks);
  std::atomic<int> done{0}, named{0}, deep{0};
  for (int i = 0; i < kTasks; ++i)
    ASSERT_TRUE(StartShortTask("short-task", [&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      named += std::string(name) == "short-task";
      volatile char use[kTaskStackSize / 2];  // the stack is the default one
      use[0] = 1;
      deep += use[0];
      all.arrive_and_wait();
      ++done;
    }));
  for (auto until = std::chrono::steady_clock::now() + 20s; done < kTasks && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(done.load(), kTasks);
  EXPECT_EQ(named.load(), kTasks);
  EXPECT_EQ(deep.load(), kTasks);
  for (auto until = std::chrono::steady_clock::now() + 20s;
       TasksHeld() > held && std::chrono::steady_clock::now() < until;) {
    ReleaseEndedTasks();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(TasksHeld(), held);
  if (!kSanitized) {
    EXPECT_LE(Mappings(), before + 1);  // no stack kept (the log may have mapped one page)
  }
}

// Every kind of task gives its stack back once it has ended: joined ones at
// the join, detached ones at the next release.  glibc would keep each
// stack, with its top pages resident, for a later thread.
TEST(ShortTask, EndedTasksKeepNoStack) {
  ASSERT_EQ(SetTaskStackSize(), 0);
  mallopt(M_ARENA_MAX, 1);
  const int before = Mappings(), held = TasksHeld();
  std::atomic<int> ran{0}, named{0};
  auto body = [&](const char* want) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    named += std::string(name) == want;
    ++ran;
  };
  {
    std::vector<Thread> joined;
    for (int i = 0; i < 8; ++i) joined.emplace_back("joined-task", [&] { body("joined-task"); });
    for (int i = 0; i < 8; ++i)
      joined.emplace_back("stopped-task", [&](std::stop_token st) {
        while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
        body("stopped-task");
      });
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(StartDetached("detached-task", [&] { body("detached-task"); }));
  }  // the stopped ones are asked to stop, and all joined
  // The tasks' ends start a heap trim, which ends one quiet period later.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    ReleaseEndedTasks();
    if (ran == 24 && TasksHeld() <= held) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ran.load(), 24);
  EXPECT_LE(TasksHeld(), held);
  EXPECT_EQ(named.load(), 24);
  if (!kSanitized) {
    EXPECT_LE(Mappings(), before + 1);
  }
}

TEST(ShortTask, NoStackToBeHadIsAFailure) {
  const int held = TasksHeld();
  ASSERT_EQ(SetTaskStackSize(SIZE_MAX & ~std::size_t{0xFFFF}), 0);
  const auto r = StartShortTask("never", [] {});
  ASSERT_EQ(SetTaskStackSize(), 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("cannot start task never"), std::string::npos);
  EXPECT_LE(TasksHeld(), held);
}

}  // namespace
}  // namespace utils
