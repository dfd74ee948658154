#pragma once
// Reticker: a ticker that can be started, restarted with a new period,
// stopped and shut down through one object.
//
//   utils::Reticker t;
//   t.Start(std::chrono::seconds(30));
//   auto tick = t.C()->Recv();    // nullopt once shut down
//
// A control task owns the state; while started, a tick task runs the periodic
// timer and copies its ticks to C, each waiting until taken. The timer keeps at
// most one undelivered tick: a consumer slower than the period misses ticks
// rather than building a backlog. Start and Stop return once the control task
// has applied them: no tick of the old period arrives after that.

#include <chrono>
#include <memory>
#include <variant>

#include "utils/chan.h"
#include "utils/thread.h"

namespace utils {

class Reticker {
 public:
  using Clock = std::chrono::steady_clock;
  using Tick = Clock::time_point;

  // Starts the control task, not ticking.
  Reticker();
  // Ends both tasks and closes C.
  ~Reticker();
  Reticker(const Reticker&) = delete;
  Reticker& operator=(const Reticker&) = delete;

  // (Re)starts ticking every `interval`, replacing any earlier period. A
  // non-positive interval, or a Start after Shutdown, is ignored.
  void Start(Clock::duration interval);
  // Stops ticking; C stays open. Does nothing when not ticking.
  void Stop();
  // Stops ticking and closes C. A second Shutdown does nothing.
  void Shutdown();
  // The ticks: the time each was taken from the timer.
  const ChanPtr<Tick>& C() const { return c_; }

 private:
  void ControlLoop();

  ChanPtr<Tick> c_ = MakeChan<Tick>(0);
  ChanPtr<Clock::duration> start_ = MakeChan<Clock::duration>(0);
  ChanPtr<std::monostate> stop_ = MakeChan<std::monostate>(0);
  ChanPtr<std::monostate> shutdown_ = MakeChan<std::monostate>(0);
  ChanPtr<std::monostate> applied_ = MakeChan<std::monostate>(0);  // Start or Stop done
  StopSignal quit_;
  Thread control_;
};

std::unique_ptr<Reticker> NewReticker();

}  // namespace utils
