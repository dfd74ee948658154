#include "utils/notifier.h"

#include <map>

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
    for (auto& [_, q] : chanMap) {
      Select send;
      send.OnSend(q, *v, [] {});
      send.OnRecv(stop_.C(), [&] { running = false; });
      send.Wait();
      if (!running) return;
    }
  });
  sel.OnRecv(stop_.C(), [&] { running = false; });
  while (running) sel.Wait();

  // Callers still waiting on the task, or coming later, return at once.
  subscribe_->Close();
  unsubscribe_->Close();
  notify_->Close();
}

}  // namespace utils
