#pragma once
// Channels: the queues between tasks.
//
//   auto ch = utils::MakeChan<int>(0);   // capacity 0: hand-over
//   ch->Send(1);                         // waits until a receiver has taken it
//   std::optional<int> v = ch->Recv();   // nullopt once closed and drained
//
// A channel of capacity N holds up to N items; with capacity 0 every Send is a
// rendezvous that returns only once a receiver (a plain Recv or a Select) has
// taken the value. Close wakes every waiter: receivers drain the buffered items
// and then get nullopt, blocked and later senders get false.
//
// All channels share one process-wide lock. Every critical section is a few
// pointer moves, and a single lock makes Select over any mix of channels simple
// and obviously free of lock-order problems.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace utils {

namespace detail {

std::mutex& ChanLock();

class ChanBase;

// One blocked operation: a plain Send/Recv or a whole Select. Lives on the
// waiting thread's stack; only touched under ChanLock().
struct WaitGroup;

// One entry in a channel's queue of waiting senders or receivers.
struct Waiter {
  WaitGroup* group = nullptr;
  ChanBase* chan = nullptr;
  bool isSend = false;
  int caseIndex = 0;
  // Send: the T to take from. Recv: the std::optional<T> to fill.
  void* slot = nullptr;
};

struct WaitGroup {
  std::condition_variable cv;
  std::vector<Waiter*> waiters;
  int fired = -1;   // case index that completed; -1 while waiting
  bool ok = false;  // false: completed because the channel is closed

  // Marks the group completed by waiter w, takes all its waiters off their
  // queues and wakes the owner. Called under ChanLock().
  void Fire(Waiter* w, bool success);
  // Takes all waiters off their queues (timeout). Called under ChanLock().
  void Withdraw();
};

enum class SendResult { Sent, Closed, NotReady };

class ChanBase {
 public:
  explicit ChanBase(size_t cap) : cap_(cap) {}
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;
  virtual ~ChanBase() = default;

  void Enqueue(Waiter* w) { (w->isSend ? sendq_ : recvq_).push_back(w); }
  void Remove(Waiter* w);

 protected:
  Waiter* PopRecvWaiter();
  Waiter* PopSendWaiter();
  void CloseLocked();

  const size_t cap_;
  bool closed_ = false;
  std::deque<Waiter*> recvq_;
  std::deque<Waiter*> sendq_;
};

// Blocks on g (already enqueued) until fired or until the deadline passes.
// Returns false on timeout (the waiters are withdrawn).
bool Park(std::unique_lock<std::mutex>& lk, WaitGroup& g,
          std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace detail

class Select;

template <class T>
class Chan : public detail::ChanBase {
 public:
  explicit Chan(size_t capacity = 0) : ChanBase(capacity) {}

  // Sends v, waiting for room (or, unbuffered, for a receiver to take it).
  // False when the channel is or becomes closed; v is then not delivered.
  bool Send(T v) { return SendUntil(std::move(v), std::nullopt); }

  // Sends only if that needs no waiting. On false, v is left untouched.
  bool TrySend(T& v) {
    std::lock_guard lk(detail::ChanLock());
    return TrySendLocked(v) == detail::SendResult::Sent;
  }

  // Send giving up after d. False on timeout or closed channel.
  template <class Rep, class Per>
  bool SendFor(T v, std::chrono::duration<Rep, Per> d) {
    return SendUntil(std::move(v), std::chrono::steady_clock::now() + d);
  }

  // Receives the next item; nullopt once the channel is closed and drained.
  std::optional<T> Recv() { return RecvUntil(std::nullopt); }

  // Receives only if an item is ready now.
  std::optional<T> TryRecv() {
    std::lock_guard lk(detail::ChanLock());
    std::optional<T> out;
    TryRecvLocked(out);
    return out;
  }

  // Recv giving up after d: nullopt on timeout too (Closed() tells apart).
  template <class Rep, class Per>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Per> d) {
    return RecvUntil(std::chrono::steady_clock::now() + d);
  }

  // Idempotent. Wakes every blocked sender (false) and receiver (nullopt);
  // buffered items stay receivable.
  void Close() {
    std::lock_guard lk(detail::ChanLock());
    CloseLocked();
  }

  bool Closed() const {
    std::lock_guard lk(detail::ChanLock());
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lk(detail::ChanLock());
    return buf_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  friend class Select;

  std::optional<T> RecvUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lk(detail::ChanLock());
    std::optional<T> out;
    if (TryRecvLocked(out)) return out;
    detail::WaitGroup g;
    detail::Waiter w{&g, this, false, 0, &out};
    g.waiters.push_back(&w);
    Enqueue(&w);
    detail::Park(lk, g, deadline);
    return out;
  }

  bool SendUntil(T v, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lk(detail::ChanLock());
    switch (TrySendLocked(v)) {
      case detail::SendResult::Sent: return true;
      case detail::SendResult::Closed: return false;
      case detail::SendResult::NotReady: break;
    }
    detail::WaitGroup g;
    detail::Waiter w{&g, this, true, 0, &v};
    g.waiters.push_back(&w);
    Enqueue(&w);
    if (!detail::Park(lk, g, deadline)) return false;
    return g.ok;
  }

  // Under ChanLock(). True when the receive completed: out holds the item, or
  // stays nullopt because the channel is closed and drained.
  bool TryRecvLocked(std::optional<T>& out) {
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      // A full buffer may have senders waiting: the first one moves in.
      if (auto* s = PopSendWaiter()) {
        buf_.push_back(std::move(*static_cast<T*>(s->slot)));
        s->group->Fire(s, true);
      }
      return true;
    }
    if (auto* s = PopSendWaiter()) {
      out.emplace(std::move(*static_cast<T*>(s->slot)));
      s->group->Fire(s, true);
      return true;
    }
    return closed_;
  }

  // Under ChanLock(). v is moved from only when Sent.
  detail::SendResult TrySendLocked(T& v) {
    if (closed_) return detail::SendResult::Closed;
    if (auto* r = PopRecvWaiter()) {
      static_cast<std::optional<T>*>(r->slot)->emplace(std::move(v));
      r->group->Fire(r, true);
      return detail::SendResult::Sent;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v));
      return detail::SendResult::Sent;
    }
    return detail::SendResult::NotReady;
  }

  std::deque<T> buf_;
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(size_t capacity = 0) {
  return std::make_shared<Chan<T>>(capacity);
}

// A broadcast "stop" or "done" signal: a channel that is only ever closed.
// Closing makes every Recv and every Select on it ready, now and later.
using Done = Chan<std::monostate>;

class StopSignal {
 public:
  StopSignal() : ch_(MakeChan<std::monostate>()) {}
  void Stop() { ch_->Close(); }
  bool Stopped() const { return ch_->Closed(); }
  // Waits until stopped or d passed; true when stopped.
  template <class Rep, class Per>
  bool WaitFor(std::chrono::duration<Rep, Per> d) const {
    ch_->RecvFor(d);
    return ch_->Closed();
  }
  void Wait() const { ch_->Recv(); }
  // The channel to use in a Select (OnRecv fires once stopped).
  const ChanPtr<std::monostate>& C() const { return ch_; }

 private:
  ChanPtr<std::monostate> ch_;
};

}  // namespace utils
