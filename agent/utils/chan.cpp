#include "utils/chan.h"

#include <algorithm>

namespace utils::detail {

std::mutex& ChanLock() {
  static std::mutex m;
  return m;
}

void WaitGroup::Fire(Waiter* w, bool success) {
  fired = w->caseIndex;
  ok = success;
  Withdraw();
  // Notify under the lock: the owner may destroy this group as soon as it
  // can observe `fired`, which needs the lock.
  cv.notify_one();
}

void WaitGroup::Withdraw() {
  for (Waiter* x : waiters) x->chan->Remove(x);
}

void ChanBase::Remove(Waiter* w) {
  auto& q = w->isSend ? sendq_ : recvq_;
  auto it = std::find(q.begin(), q.end(), w);
  if (it != q.end()) q.erase(it);
}

Waiter* ChanBase::PopRecvWaiter() {
  if (recvq_.empty()) return nullptr;
  Waiter* w = recvq_.front();
  recvq_.pop_front();
  return w;
}

Waiter* ChanBase::PopSendWaiter() {
  if (sendq_.empty()) return nullptr;
  Waiter* w = sendq_.front();
  sendq_.pop_front();
  return w;
}

void ChanBase::CloseLocked() {
  if (closed_) return;
  closed_ = true;
  while (Waiter* r = PopRecvWaiter()) r->group->Fire(r, false);
  while (Waiter* s = PopSendWaiter()) s->group->Fire(s, false);
}

bool Park(std::unique_lock<std::mutex>& lk, WaitGroup& g,
          std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    g.cv.wait(lk, [&] { return g.fired >= 0; });
    return true;
  }
  if (g.cv.wait_until(lk, *deadline, [&] { return g.fired >= 0; })) return true;
  g.Withdraw();
  return false;
}

}  // namespace utils::detail
