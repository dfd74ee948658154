#include "utils/taskStack.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "utils/thread.h"

namespace utils {

struct StackThread::Block {
  pthread_t id{};
  void* map = nullptr;  // guard page, then the stack
  std::size_t mapSize = 0;
  std::string name;
  std::move_only_function<void()> fn;
  bool ended = false;     // under EndedMu
  bool detached = false;  // under EndedMu
  // Cleared by the kernel once a detached task has left its stack for good.
  std::atomic<int> running{1};
};

namespace {

using Block = StackThread::Block;

std::mutex& EndedMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Detached tasks that have left their function, waiting to be joined.
std::vector<Block*>& Ended() {
  static auto* ended = new std::vector<Block*>;
  return *ended;
}
std::atomic<int> held{0};

void RunBody(Block* t) noexcept {  // an escaping exception ends the program, as on std::thread
  t->fn();
}

// A detached task still runs the last steps of its end on its stack after
// it has left its function.  The kernel clears the word given here (and
// wakes its waiters) when the thread has gone, as it does for a join; the
// stack is unmapped after that.  A detached thread is never joined, so
// nothing of the thread library waits for the word it had given instead.
void LeaveWhenGone(Block* t) {
  syscall(SYS_set_tid_address, reinterpret_cast<int*>(&t->running));
  Ended().push_back(t);
}

void* Run(void* arg) {
  auto* t = static_cast<Block*>(arg);
  SetThreadName(t->name);
  RunBody(t);
  t->fn = nullptr;  // what it holds goes on this task, not on the one that unmaps
  std::lock_guard lock(EndedMu());
  t->ended = true;
  if (t->detached) LeaveWhenGone(t);
  return nullptr;
}

void Free(Block* t) {
  munmap(t->map, t->mapSize);
  delete t;
  held.fetch_sub(1);
}

}  // namespace

void ReleaseEndedTasks() {
  std::vector<Block*> gone;
  {
    std::lock_guard lock(EndedMu());
    // One that is still in the last steps of its end waits for the next time.
    std::erase_if(Ended(), [&](Block* t) {
      if (t->running.load() != 0) return false;
      gone.push_back(t);
      return true;
    });
  }
  for (Block* t : gone) Free(t);
}

std::expected<StackThread, int> StackThread::Start(std::string name, std::move_only_function<void()> fn) {
  ReleaseEndedTasks();
  pthread_attr_t attr;
  if (int e = pthread_getattr_default_np(&attr)) return std::unexpected(e);
  std::size_t stack = 0;
  pthread_attr_getstacksize(&attr, &stack);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  stack = (stack + page - 1) & ~(page - 1);
  if (stack == 0 || stack > SIZE_MAX - page) {
    pthread_attr_destroy(&attr);
    return std::unexpected(ENOMEM);
  }
  auto* t = new Block{{}, nullptr, stack + page, std::move(name), std::move(fn)};
  t->map = mmap(nullptr, t->mapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  int e = t->map == MAP_FAILED ? errno : 0;
  if (!e && mprotect(t->map, page, PROT_NONE) != 0) e = errno;  // the guard below the stack
  if (!e) e = pthread_attr_setstack(&attr, static_cast<char*>(t->map) + page, stack);
  if (!e) e = pthread_create(&t->id, &attr, Run, t);
  pthread_attr_destroy(&attr);
  if (e) {
    if (t->map != MAP_FAILED) munmap(t->map, t->mapSize);
    delete t;
    return std::unexpected(e);
  }
  held.fetch_add(1);
  return StackThread(t);
}

StackThread& StackThread::operator=(StackThread&& o) noexcept {
  if (t_) std::terminate();  // as std::thread: a running task is never dropped
  t_ = std::exchange(o.t_, nullptr);
  return *this;
}

StackThread::~StackThread() {
  if (t_) std::terminate();
}

void StackThread::Join() {
  if (!t_) return;
  pthread_join(t_->id, nullptr);
  Free(std::exchange(t_, nullptr));
}

void StackThread::Detach() {
  if (!t_) return;
  Block* t = std::exchange(t_, nullptr);
  {
    std::lock_guard lock(EndedMu());
    if (!t->ended) {
      // Detached for the thread library too: it never counts as leaked.
      t->detached = true;
      pthread_detach(t->id);
      return;
    }
  }
  // Already past its function: the join waits for the last steps of its end.
  pthread_join(t->id, nullptr);
  Free(t);
}

pthread_t StackThread::Native() const { return t_ ? t_->id : pthread_t{}; }

Status StartShortTask(std::string name, std::move_only_function<void()> fn) {
  std::string what = name;
  auto t = StackThread::Start(std::move(name), std::move(fn));
  if (!t) return Fail("cannot start task " + what + ": " + std::strerror(t.error()));
  t->Detach();
  return {};
}

int TasksHeld() { return held.load(); }

}  // namespace utils
