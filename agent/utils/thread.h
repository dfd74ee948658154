#pragma once
// utils::Thread: a std::jthread that carries a name (shown by top -H, gdb).
//
//   utils::Thread t("stats-loop", [](std::stop_token st) { ... });
//   utils::Thread u("gps-reader", [&] { ... });
//
// The function may take a std::stop_token first, as with std::jthread.
// Destruction requests stop and joins.

#include <pthread.h>

#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace utils {

// Names the calling thread (cut to the 15 characters Linux keeps).
inline void SetThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

class Thread {
 public:
  Thread() = default;

  template <class F, class... Args>
  explicit Thread(std::string name, F&& fn, Args&&... args)
      : t_([name = std::move(name), fn = std::forward<F>(fn)](std::stop_token st, std::decay_t<Args>... a) mutable {
          SetThreadName(name);
          if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token, std::decay_t<Args>&...>) {
            std::invoke(fn, std::move(st), std::move(a)...);
          } else {
            std::invoke(fn, std::move(a)...);
          }
        },
        std::forward<Args>(args)...) {}

  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&&) noexcept = default;

  bool Joinable() const { return t_.joinable(); }
  void Join() {
    if (t_.joinable()) t_.join();
  }
  void RequestStop() { t_.request_stop(); }
  std::stop_token StopToken() const { return t_.get_stop_token(); }
  std::thread::id Id() const { return t_.get_id(); }

 private:
  std::jthread t_;
};

}  // namespace utils
