#pragma once
// Notifier: publish/subscribe fan-out run by a task of its own.
//
//   auto n = utils::NewNotifier();
//   auto q = n->Subscribe();      // keep reading q
//   n->Notify();                  // an empty value; returns once the task took it
//   std::optional<std::any> v = q->Recv();
//
// Every queue is unbuffered. The task hands each published value to every
// subscriber, one after the other, waiting until each has taken it; meanwhile
// it serves only Unsubscribe (a subscriber that unsubscribes gets nothing
// more), so a subscriber that stops reading without unsubscribing holds up
// every later Notify and Subscribe.

#include <any>
#include <memory>

#include "utils/chan.h"
#include "utils/thread.h"

namespace utils {

class Notifier {
 public:
  using Queue = ChanPtr<std::any>;

  // Starts the notifier task.
  Notifier();
  // Stops the task (also in the middle of a delivery) and joins it.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // A new unbuffered queue that receives every later value.
  Queue Subscribe();
  // Stops delivering to q; q is not closed. Unknown queues are ignored.
  void Unsubscribe(const Queue& q);
  // Hands v to the task; returns when the task has taken it.
  void Notify(std::any v = {});
  // Ends the task. Afterwards Subscribe, Unsubscribe and Notify return at once
  // without effect.
  void Stop();

 private:
  void MainLoop();

  ChanPtr<Queue> subscribe_ = MakeChan<Queue>(0);
  ChanPtr<Queue> unsubscribe_ = MakeChan<Queue>(0);
  ChanPtr<std::any> notify_ = MakeChan<std::any>(0);
  StopSignal stop_;
  Thread task_;
};

std::unique_ptr<Notifier> NewNotifier();

}  // namespace utils
