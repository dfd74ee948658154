#include "utils/notifier.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "utils/select.h"

namespace utils {

Notifier::Notifier() : task_("notifier", [this] { MainLoop(); }) {}

Notifier::~Notifier() {
  Stop();
  task_.Join();
}

std::unique_ptr<Notifier> NewNotifier() { return std::make_unique<Notifier>(); }

Notifier::Queue Notifier::Subscribe() {
  auto q = MakeChan<std::any>(0);
  subscribe_->Send(q);
  return q;
}

void Notifier::Unsubscribe(const Queue& q) { unsubscribe_->Send(q); }

void Notifier::Notify(std::any v) { notify_->Send(std::move(v)); }

void Notifier::Stop() { stop_.Stop(); }

void Notifier::MainLoop() {
  // The subscriber set, keyed by each queue's identity.
  std::map<Chan<std::any>*, Queue> chanMap;
  bool running = true;
  Select sel;
  sel.OnRecv(subscribe_, [&](std::optional<Queue> q) {
    if (q && *q) chanMap[q->get()] = *q;
  });
  sel.OnRecv(unsubscribe_, [&](std::optional<Queue> q) {
    if (q && *q) chanMap.erase(q->get());
  });
  sel.OnRecv(notify_, [&](std::optional<std::any> v) {
    if (!v) return;
    // Unsubscribes are served during a delivery too: a subscriber leaves its
    // read loop before it unsubscribes, and a value published in between
    // would otherwise hold both it and the task for good.
    std::set<Chan<std::any>*> gone;
    const std::vector<std::pair<Chan<std::any>*, Queue>> targets(chanMap.begin(), chanMap.end());
    for (const auto& [key, q] : targets) {
      bool sent = false;
      while (running && !sent && !gone.count(key)) {
        Select send;
        send.OnSend(q, *v, [&] { sent = true; });
        send.OnRecv(unsubscribe_, [&](std::optional<Queue> u) {
          if (u && *u) gone.insert(u->get());
        });
        send.OnRecv(stop_.C(), [&] { running = false; });
        send.Wait();
      }
      if (!running) break;
    }
    for (auto* key : gone) chanMap.erase(key);
  });
  sel.OnRecv(stop_.C(), [&] { running = false; });
  while (running) sel.Wait();

  // Callers still waiting on the task, or coming later, return at once.
  subscribe_->Close();
  unsubscribe_->Close();
  notify_->Close();
}

}  // namespace utils
