#include "utils/shortTask.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "utils/thread.h"

namespace utils {
namespace {

struct Task {
  pthread_t id{};
  void* map = nullptr;  // guard page, then the stack
  std::size_t mapSize = 0;
  std::string name;
  std::function<void()> fn;
};

std::mutex& EndedMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<Task*>& Ended() {
  static auto* ended = new std::vector<Task*>;
  return *ended;
}
std::atomic<int> held{0};

void* Run(void* arg) {
  auto* t = static_cast<Task*>(arg);
  SetThreadName(t->name);
  t->fn();
  t->fn = nullptr;  // what it holds goes on this task, not on the one that unmaps
  std::lock_guard lock(EndedMu());
  Ended().push_back(t);
  return nullptr;
}

void Free(Task* t) {
  munmap(t->map, t->mapSize);
  delete t;
  held.fetch_sub(1);
}

}  // namespace

void ReleaseEndedShortTasks() {
  std::vector<Task*> ended;
  {
    std::lock_guard lock(EndedMu());
    ended.swap(Ended());
  }
  // Each has left its function: the join waits for the last steps of its end.
  for (Task* t : ended) {
    pthread_join(t->id, nullptr);
    Free(t);
  }
}

Status StartShortTask(std::string name, std::function<void()> fn) {
  ReleaseEndedShortTasks();
  pthread_attr_t attr;
  if (int e = pthread_getattr_default_np(&attr)) return Fail("cannot start task " + name + ": " + std::strerror(e));
  std::size_t stack = 0;
  pthread_attr_getstacksize(&attr, &stack);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  stack = (stack + page - 1) & ~(page - 1);
  if (stack == 0 || stack > SIZE_MAX - page) {
    pthread_attr_destroy(&attr);
    return Fail("cannot start task " + name + ": " + std::strerror(ENOMEM));
  }
  auto* t = new Task{{}, nullptr, stack + page, std::move(name), std::move(fn)};
  t->map = mmap(nullptr, t->mapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  int e = t->map == MAP_FAILED ? errno : 0;
  if (!e && mprotect(t->map, page, PROT_NONE) != 0) e = errno;  // the guard below the stack
  if (!e) e = pthread_attr_setstack(&attr, static_cast<char*>(t->map) + page, stack);
  if (!e) e = pthread_create(&t->id, &attr, Run, t);
  pthread_attr_destroy(&attr);
  if (e) {
    std::string what = "cannot start task " + t->name + ": " + std::strerror(e);
    if (t->map != MAP_FAILED) munmap(t->map, t->mapSize);
    delete t;
    return Fail(what);
  }
  held.fetch_add(1);
  return {};
}

int ShortTasksHeld() { return held.load(); }

}  // namespace utils
