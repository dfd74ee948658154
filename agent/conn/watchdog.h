#pragma once
// The ping watchdog: counts the manager's pings and logs the periods that
// pass without one.  It only observes; silence ends the session through the
// read deadline.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "utils/chan.h"

namespace conn {

class Watchdog {
 public:
  // `rmdu` selects the period (60 s when true, else 20 s); `peer` names the
  // manager's address in the log.
  Watchdog(std::function<bool()> rmdu, std::function<std::string()> peer);
  ~Watchdog();

  // A ping arrived: starts the watchdog if none runs and hands it the ping.
  void OnPing();
  // Ends the running watchdog, if any, without waiting for it.
  void End();
  int PingCount() const { return pingCount_; }
  void ResetMiss() { pingMiss_ = 0; }

  // For tests: the period used instead of 20/60 s.
  void SetPeriodForTest(std::chrono::milliseconds p) { testPeriod_ = p; }

 private:
  struct Run;
  void Loop(std::shared_ptr<Run> run);

  std::function<bool()> rmdu_;
  std::function<std::string()> peer_;
  std::mutex mu_;
  std::shared_ptr<Run> current_;
  const utils::ChanPtr<bool> pingRecv_ = utils::MakeChan<bool>(0);
  std::atomic<int> pingCount_{0};
  std::atomic<int> pingMiss_{0};
  std::chrono::milliseconds testPeriod_{0};
};

}  // namespace conn
