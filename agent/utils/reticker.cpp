#include "utils/reticker.h"

#include <optional>
#include <system_error>

#include "utils/select.h"

namespace utils {
namespace {

using Clock = Reticker::Clock;
using Tick = Reticker::Tick;

// The periodic timer and its tick copier, on one task. `pending` is the
// timer's single slot; `holding` the tick being handed to `to`. Ticks that
// come while both are full are dropped. Every wait also watches `stop`, so
// ending the copier never waits on the consumer.
void CopyTicks(Clock::duration period, ChanPtr<Tick> to, ChanPtr<std::monostate> stop) {
  Tick next = Clock::now() + period;
  std::optional<Tick> holding, pending;
  bool running = true;
  while (running) {
    Select sel;
    sel.OnRecv(stop, [&] { running = false; });
    if (holding) {
      sel.OnSend(to, *holding, [&](bool sent) {
        if (!sent) running = false;  // C closed
        holding = pending;
        pending.reset();
      });
    }
    sel.Deadline(next, [&] {
      Tick now = Clock::now();
      if (!holding) {
        holding = now;
      } else if (!pending) {
        pending = now;
      }
      // Skip the periods that have already gone by.
      next += period * ((now - next) / period + 1);
    });
    sel.Wait();
  }
}

struct Copier {
  StopSignal stop;
  Thread task;
};

}  // namespace

Reticker::Reticker() : control_("reticker", [this] { ControlLoop(); }) {}

Reticker::~Reticker() {
  quit_.Stop();
  control_.Join();
}

std::unique_ptr<Reticker> NewReticker() { return std::make_unique<Reticker>(); }

void Reticker::Start(Clock::duration interval) {
  if (interval <= Clock::duration::zero()) return;
  if (start_->Send(interval)) applied_->Recv();
}

void Reticker::Stop() {
  if (stop_->Send({})) applied_->Recv();
}

void Reticker::Shutdown() { shutdown_->Send({}); }

void Reticker::ControlLoop() {
  enum class State { Started, Stopped, ShutDown };
  State state = State::Stopped;
  std::unique_ptr<Copier> copier;

  // Signals the copier by closing its stop channel; it ends without waiting
  // for the consumer, so joining it is prompt.
  auto stopTicking = [&] {
    copier->stop.Stop();
    copier.reset();
    state = State::Stopped;
  };

  bool running = true;
  Select sel;
  auto start = [&](Clock::duration period) {
    if (state == State::ShutDown) return;
    if (state == State::Started) stopTicking();
    copier = std::make_unique<Copier>();
    try {
      copier->task = Thread("reticker-tick", CopyTicks, period, c_, copier->stop.C());
    } catch (const std::system_error&) {
      // No task for the ticks: the ticker stays stopped until the next Start.
      copier.reset();
      return;
    }
    state = State::Started;
  };
  // Start and Stop return once applied: the old copier has ended by then,
  // so no tick of the old period can follow.
  sel.OnRecv(start_, [&](std::optional<Clock::duration> period) {
    if (!period) return;
    start(*period);
    applied_->Send({});
  });
  sel.OnRecv(stop_, [&](std::optional<std::monostate> stop) {
    if (!stop) return;
    if (state == State::Started) stopTicking();
    applied_->Send({});
  });
  sel.OnRecv(shutdown_, [&] {
    if (state == State::Started) stopTicking();
    if (state == State::Stopped) {
      c_->Close();
      state = State::ShutDown;
    }
  });
  sel.OnRecv(quit_.C(), [&] { running = false; });
  while (running) sel.Wait();

  if (state == State::Started) stopTicking();
  c_->Close();
  start_->Close();
  stop_->Close();
  shutdown_->Close();
  applied_->Close();
}

}  // namespace utils
