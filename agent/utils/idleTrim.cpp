#include "utils/idleTrim.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "utils/taskStack.h"

namespace utils {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  unsigned long long work = 0;  // pieces of work ended
  bool waiting = false;         // a trim task is waiting for quiet
  std::chrono::milliseconds quiet = kTrimQuiet;
};

State& TheState() {
  // Never destroyed: the trim task may still be waiting when the program exits.
  static State* s = new State;
  return *s;
}

std::atomic<int> trims{0};
std::atomic<int> gaveBack{0};

void TrimWhenQuiet() {
  State& s = TheState();
  std::unique_lock lock(s.mu);
  for (;;) {
    const unsigned long long seen = s.work;
    // Bounded: the task ends one quiet period after the last work.
    const auto until = std::chrono::steady_clock::now() + s.quiet;
    while (s.cv.wait_until(lock, until) != std::cv_status::timeout) {
    }
    if (s.work == seen) break;
  }
  s.waiting = false;
  lock.unlock();
  ReleaseEndedTasks();
#ifdef __GLIBC__
  if (malloc_trim(0) == 1) gaveBack.fetch_add(1);
#endif
  trims.fetch_add(1);
}

}  // namespace

void WorkDone() {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  ++s.work;
  if (s.waiting) return;
  // Not utils::StartDetached: its end would count as work again.
  // No task to be had: the next piece of work tries again.
  if (auto t = StackThread::Start("heap-trim", TrimWhenQuiet)) {
    t->Detach();
    s.waiting = true;
  }
}

int IdleTrims() { return trims.load(); }

int IdleTrimsThatGaveBack() { return gaveBack.load(); }

void SetTrimQuietForTesting(std::chrono::milliseconds quiet) {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  s.quiet = quiet;
}

}  // namespace utils
