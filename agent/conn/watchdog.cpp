#include "conn/watchdog.h"

#include <system_error>
#include <thread>

#include "syslogger/syslogger.h"
#include "utils/select.h"
#include "utils/thread.h"

namespace conn {

struct Watchdog::Run {
  utils::StopSignal done;   // End() asks the run to leave
  utils::StopSignal ended;  // the run has left
};

Watchdog::Watchdog(std::function<bool()> rmdu, std::function<std::string()> peer)
    : rmdu_(std::move(rmdu)), peer_(std::move(peer)) {}

Watchdog::~Watchdog() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lk(mu_);
    run = current_;
  }
  if (run) {
    run->done.Stop();
    run->ended.Wait();
  }
}

void Watchdog::OnPing() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lk(mu_);
    if (!current_) {
      syslogger::Debug("Starting ping watchdog");
      current_ = std::make_shared<Run>();
      auto r = current_;
      // The run keeps itself alive until it has left; the destructor waits for it.
      try {
        utils::Thread("conn-watchdog", [this, r] { Loop(r); }).Detach();
      } catch (const std::system_error& e) {
        // The watchdog only observes: the session goes on without it, and
        // the next ping tries again.
        syslogger::Error("Failed to start the ping watchdog: ", e.what());
        current_.reset();
        return;
      }
    }
    run = current_;
  }
  utils::Select sel;
  sel.OnSend(pingRecv_, true);
  sel.OnRecv(run->ended.C(), [] {});
  sel.Wait();
}

void Watchdog::End() {
  std::lock_guard lk(mu_);
  if (current_) current_->done.Stop();
}

void Watchdog::Loop(std::shared_ptr<Run> run) {
  using clock = std::chrono::steady_clock;
  const auto period = testPeriod_.count() > 0 ? std::chrono::duration_cast<clock::duration>(testPeriod_)
                                              : std::chrono::duration_cast<clock::duration>(
                                                    std::chrono::seconds(rmdu_() ? 60 : 20));
  auto next = clock::now() + period;
  bool leave = false;
  while (!leave) {
    utils::Select sel;
    sel.OnRecv(run->done.C(), [&] { leave = true; });
    sel.OnRecv(pingRecv_, [&] {
      next = clock::now() + period;
      pingMiss_ = 0;
      ++pingCount_;
      syslogger::Debugf("WSSCONN : Received Ping message ( %d : [ %s ] ) ", pingCount_.load(), peer_());
      syslogger::Debugf("WSSCONN : PONG sent");
    });
    sel.Deadline(next, [&] {
      next += period;
      if (pingMiss_ > 2) {
        syslogger::Debugf("WSSCONN : Ping NOT Received [ Fail : disconnect][ %d ]", pingMiss_.load());
        run->done.WaitFor(std::chrono::milliseconds(20));
        leave = true;
        return;
      }
      ++pingMiss_;
      syslogger::Debugf("WSSCONN : Ping NOT Received [ Fail : Reconnect][ %d ]", pingMiss_.load());
      run->done.WaitFor(std::chrono::milliseconds(20));
    });
    sel.Wait();
  }
  pingCount_ = 0;
  syslogger::Debug("Ping watchdog exited. Reset PingCount.");
  {
    std::lock_guard lk(mu_);
    if (current_ == run) current_.reset();
  }
  run->ended.Stop();
}

}  // namespace conn
