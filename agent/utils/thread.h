#pragma once
// utils::Thread: a std::jthread that carries a name (shown by top -H, gdb)
// and runs on a stack the agent maps, given back when the task is joined
// (utils/taskStack.h).
//
//   utils::Thread t("stats-loop", [](std::stop_token st) { ... });
//   utils::Thread u("gps-reader", [&] { ... });
//
// The function may take a std::stop_token first, as with std::jthread.
// Destruction requests stop and joins.

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "utils/error.h"
#include "utils/idleTrim.h"
#include "utils/taskStack.h"

namespace utils {

// Default task stack of SetTaskStackSize for tests and tools; the agent
// sets its own (main.cpp: the deepest message a session accepts needs about
// 300 KiB, bench/task_stacks.py).  Sanitizer builds need several times more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kTaskStackSize = 2 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kTaskStackSize = 2 * 1024 * 1024;
#else
inline constexpr std::size_t kTaskStackSize = 256 * 1024;
#endif
#else
inline constexpr std::size_t kTaskStackSize = 256 * 1024;
#endif

// Makes `bytes` the stack size of every thread started afterwards without
// attributes of its own (std::thread, std::jthread), instead of the 8 MiB
// the main thread's limit would give each: dozens of tasks must not reserve
// hundreds of MiB of a 32-bit router's address space.  Returns the
// pthread error number, 0 on success.
inline int SetTaskStackSize(std::size_t bytes = kTaskStackSize) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr)) return e;
  int e = pthread_attr_setstacksize(&attr, bytes);
  if (!e) e = pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
  return e;
}

// Names the calling thread (cut to the 15 characters Linux keeps).
inline void SetThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

class Thread {
 public:
  Thread() = default;

  // Throws std::system_error when no stack or thread can be had, as
  // std::jthread does (StartThread turns it into a failure).
  template <class F, class... Args>
  explicit Thread(std::string name, F&& fn, Args&&... args) {
    std::stop_source stop;
    auto body = [fn = std::forward<F>(fn), st = stop.get_token(),
                 a = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)]() mutable {
      std::apply(
          [&](auto&... v) {
            if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token, std::decay_t<Args>&...>) {
              std::invoke(fn, std::move(st), std::move(v)...);
            } else {
              std::invoke(fn, std::move(v)...);
            }
          },
          a);
      WorkDone();  // a task that ends is work that ended
    };
    auto t = StackThread::Start(std::move(name), std::move(body));
    if (!t) throw std::system_error(t.error(), std::generic_category());
    t_ = std::move(*t);
    stop_ = std::move(stop);
  }

  Thread(Thread&&) noexcept = default;
  // As std::jthread: a task running here is asked to stop and joined first.
  Thread& operator=(Thread&& o) noexcept {
    if (this != &o) {
      StopAndJoin();
      t_ = std::move(o.t_);
      stop_ = std::exchange(o.stop_, std::stop_source(std::nostopstate));
    }
    return *this;
  }
  ~Thread() { StopAndJoin(); }

  bool Joinable() const { return t_.Joinable(); }
  // For a task that nobody joins (it ends with the program).
  void Detach() { t_.Detach(); }
  void Join() { t_.Join(); }
  void RequestStop() { stop_.request_stop(); }
  std::stop_token StopToken() const { return stop_.get_token(); }
  std::thread::id Id() const { return t_.Joinable() ? std::thread::id(t_.Native()) : std::thread::id(); }

 private:
  void StopAndJoin() {
    if (!t_.Joinable()) return;
    stop_.request_stop();
    t_.Join();
  }

  StackThread t_;
  std::stop_source stop_{std::nostopstate};
};

// Starts a task, or says why it could not be started (no thread or no
// memory left) instead of throwing: the caller answers with a failure or
// closes what the task was for, and the agent goes on.
template <class F, class... Args>
Expected<Thread> StartThread(std::string name, F&& fn, Args&&... args) {
  std::string what = name;
  try {
    return Thread(std::move(name), std::forward<F>(fn), std::forward<Args>(args)...);
  } catch (const std::exception& e) {  // std::system_error, std::bad_alloc
    return Fail("cannot start task " + what + ": " + e.what());
  }
}

// Starts a task the program needs for its whole life, started once (at
// start-up): while none can be had (a device short of threads or memory),
// it reports why through `failed`, waits `pause` and tries again, so the
// program waits for the task instead of ending. fn is copied for each try.
template <class F, class OnFailure>
Thread StartWhenPossible(const std::string& name, const F& fn, OnFailure&& failed,
                         std::chrono::milliseconds pause = std::chrono::seconds(1)) {
  for (;;) {
    auto t = StartThread(name, F(fn));
    if (t) return std::move(*t);
    failed(t.error());
    std::this_thread::sleep_for(pause);
  }
}

// StartThread for a task that nobody joins.
template <class F>
Status StartDetached(std::string name, F&& fn) {
  std::string what = name;
  try {
    Thread(std::move(name), std::forward<F>(fn)).Detach();
    return {};
  } catch (const std::exception& e) {
    return Fail("cannot start task " + what + ": " + e.what());
  }
}

}  // namespace utils
