#include "utils/select.h"

namespace utils {

int Select::Wait() {
  // Poll the cases in a random order so no ready case starves another.
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::vector<int> order(cases_.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);

  std::optional<std::chrono::steady_clock::time_point> deadline = deadline_;
  if (timeout_) deadline = std::chrono::steady_clock::now() + *timeout_;

  std::unique_lock lk(detail::ChanLock());
  int fired = -1;
  for (int i : order) {
    if (cases_[i]->Channel() && cases_[i]->TryLocked()) {
      fired = i;
      break;
    }
  }
  if (fired < 0) {
    if (hasDefault_) {
      lk.unlock();
      if (onDefault_) onDefault_();
      return kDefault;
    }
    detail::WaitGroup g;
    std::vector<detail::Waiter> waiters(cases_.size());
    for (int i : order) {
      Case& c = *cases_[i];
      if (!c.Channel()) continue;
      waiters[i] = detail::Waiter{&g, c.Channel(), c.IsSend(), i, c.Slot()};
      g.waiters.push_back(&waiters[i]);
      c.Channel()->Enqueue(&waiters[i]);
    }
    if (!detail::Park(lk, g, deadline)) {
      lk.unlock();
      if (onTimeout_) onTimeout_();
      return kTimeout;
    }
    fired = g.fired;
    cases_[fired]->SetOk(g.ok);
  }
  lk.unlock();
  cases_[fired]->Finish();
  return fired;
}

}  // namespace utils
