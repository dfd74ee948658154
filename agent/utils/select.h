#pragma once
// Select: wait for the first of several channel operations or a timer.
//
//   utils::Select sel;
//   sel.OnRecv(in, [&](std::optional<Msg> m) { ... });   // nullopt: `in` closed
//   sel.OnRecv(stop.C(), [&] { running = false; });      // callback may omit the value
//   sel.OnSend(out, value, [&](bool sent) { ... });      // sent=false: `out` closed
//   sel.Timeout(std::chrono::seconds(10), [&] { ... });
//   int which = sel.Wait();
//
// Wait completes exactly one case and then runs its callback (with no lock
// held, so callbacks may use channels freely). When several cases are ready one
// is picked at random. A send to an unbuffered channel completes only when a
// receiver takes the value, and a receive can pair with a plain blocked Send.
// A case on a null channel is never ready. A send case on a closed channel is
// ready and reports sent=false, as a receive on a closed channel reports nullopt.
//
// A Select may be waited on again (loops over receive cases); a send case's
// value is consumed once it has been sent.

#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/chan.h"

namespace utils {

class Select {
 public:
  static constexpr int kTimeout = -1;
  static constexpr int kDefault = -2;

  // fn: void(std::optional<T>) or void().
  template <class T, class F>
  Select& OnRecv(Chan<T>* ch, F fn) {
    cases_.push_back(std::make_unique<RecvCase<T, F>>(ch, std::move(fn)));
    return *this;
  }
  template <class T, class F>
  Select& OnRecv(const ChanPtr<T>& ch, F fn) { return OnRecv(ch.get(), std::move(fn)); }
  template <class T, class F>
  Select& OnRecv(Chan<T>& ch, F fn) { return OnRecv(&ch, std::move(fn)); }

  // fn: void(bool sent) or void().
  template <class T, class F>
  Select& OnSend(Chan<T>* ch, T value, F fn) {
    cases_.push_back(std::make_unique<SendCase<T, F>>(ch, std::move(value), std::move(fn)));
    return *this;
  }
  template <class T, class F>
  Select& OnSend(const ChanPtr<T>& ch, T value, F fn) { return OnSend(ch.get(), std::move(value), std::move(fn)); }
  template <class T, class F>
  Select& OnSend(Chan<T>& ch, T value, F fn) { return OnSend(&ch, std::move(value), std::move(fn)); }
  template <class T>
  Select& OnSend(const ChanPtr<T>& ch, T value) { return OnSend(ch.get(), std::move(value), [] {}); }

  // Fires when nothing else completed within d, counted from the start of
  // each Wait.
  template <class Rep, class Per>
  Select& Timeout(std::chrono::duration<Rep, Per> d, std::function<void()> fn = {}) {
    timeout_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    deadline_.reset();
    onTimeout_ = std::move(fn);
    return *this;
  }
  // Fires when nothing else completed by the time point t.
  Select& Deadline(std::chrono::steady_clock::time_point t, std::function<void()> fn = {}) {
    deadline_ = t;
    timeout_.reset();
    onTimeout_ = std::move(fn);
    return *this;
  }
  // Makes Wait non-blocking: fires when no case is ready now.
  Select& Default(std::function<void()> fn = {}) {
    hasDefault_ = true;
    onDefault_ = std::move(fn);
    return *this;
  }

  // Completes one case and runs its callback. Returns the case's index in the
  // order the OnRecv/OnSend calls were made, or kTimeout / kDefault.
  int Wait();

 private:
  struct Case {
    virtual ~Case() = default;
    virtual detail::ChanBase* Channel() const = 0;
    virtual bool IsSend() const = 0;
    virtual void* Slot() = 0;
    // Under the channel lock: completes the operation if it needs no waiting.
    virtual bool TryLocked() = 0;
    virtual void SetOk(bool ok) = 0;
    // Without the lock: runs the callback.
    virtual void Finish() = 0;
  };

  template <class T, class F>
  struct RecvCase final : Case {
    RecvCase(utils::Chan<T>* c, F f) : ch(c), fn(std::move(f)) {}
    detail::ChanBase* Channel() const override { return ch; }
    bool IsSend() const override { return false; }
    void* Slot() override { result.reset(); return &result; }
    bool TryLocked() override { result.reset(); return ch->TryRecvLocked(result); }
    void SetOk(bool) override {}
    void Finish() override {
      if constexpr (std::is_invocable_v<F&, std::optional<T>>) {
        fn(std::move(result));
      } else {
        fn();
      }
    }
    utils::Chan<T>* ch;
    F fn;
    std::optional<T> result;
  };

  template <class T, class F>
  struct SendCase final : Case {
    SendCase(utils::Chan<T>* c, T v, F f) : ch(c), value(std::move(v)), fn(std::move(f)) {}
    detail::ChanBase* Channel() const override { return ch; }
    bool IsSend() const override { return true; }
    void* Slot() override { return &value; }
    bool TryLocked() override {
      auto r = ch->TrySendLocked(value);
      if (r == detail::SendResult::NotReady) return false;
      ok = r == detail::SendResult::Sent;
      return true;
    }
    void SetOk(bool o) override { ok = o; }
    void Finish() override {
      if constexpr (std::is_invocable_v<F&, bool>) {
        fn(ok);
      } else {
        fn();
      }
    }
    utils::Chan<T>* ch;
    T value;
    F fn;
    bool ok = false;
  };

  std::vector<std::unique_ptr<Case>> cases_;
  std::optional<std::chrono::steady_clock::duration> timeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::function<void()> onTimeout_;
  bool hasDefault_ = false;
  std::function<void()> onDefault_;
};

}  // namespace utils
