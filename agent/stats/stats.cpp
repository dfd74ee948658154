#include "stats/stats.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "cfg/config.h"
#include "ini/ini.h"
#include "sys/system.h"
#include "syslogger/syslogger.h"
#include "utils/devpath.h"
#include "utils/error.h"
#include "utils/reticker.h"
#include "utils/select.h"
#include "utils/thread.h"

namespace stats {
namespace {

using msg::MessageType;

// The watchdog's record of why it last restarted the router.
struct Fault {
  std::int64_t timestamp = 0;
  std::string reason;
};

std::string TrimSpace(std::string s) {
  const char* ws = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(ws);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// Reads the watchdog fault file; nullopt when there is none or it cannot
// be opened.
std::optional<Fault> ReadFault(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) {
    if (errno != ENOENT) syslogger::Errorf("unable to check for watchdog faults: %v", utils::SysError("open", path));
    return std::nullopt;
  }
  Fault fault;
  struct stat st {};
  if (::fstat(fileno(f), &st) != 0) {
    syslogger::Errorf("cannot stat watchdog fault file: %v", utils::SysError("stat", path));
  } else {
    fault.timestamp = st.st_mtim.tv_sec;
  }
  std::string line;
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (c == EOF) {
    if (std::ferror(f)) {
      syslogger::Errorf("cannot read fault reason: %v", utils::SysError("read", path));
    } else {
      syslogger::Errorf("cannot read fault reason: %v", "EOF");
    }
  }
  std::fclose(f);
  fault.reason = TrimSpace(line);
  return fault;
}

// The ticker period of a frequency, kept within what the clock can count.
std::chrono::steady_clock::duration Period(std::int64_t seconds, std::chrono::milliseconds unit) {
  constexpr std::int64_t maxSeconds = 1'000'000'000;  // about 31 years
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(unit) * std::min(seconds, maxSeconds);
}

class statsService final : public Stats {
 public:
  statsService(sys::System& system, conn::Conn& connection, std::shared_ptr<ini::IniFile> iniFile,
               cfg::Config& config, bool canSetupTunnel, Options options)
      : system_(system),
        conn_(connection),
        iniFile_(std::move(iniFile)),
        interfaceStateChange_(system.InterfaceState()),
        canSetupTunnel_(canSetupTunnel),
        config_(config),
        options_(options) {}

  ~statsService() override {
    closing_.Stop();
    StopNotifications();
    std::unique_lock lk(loopMu_);
    loopsEnded_.wait(lk, [this] { return liveLoops_ == 0; });
    lk.unlock();
    fault_.Join();
  }

  void Send(const msg::DeviceMessage& req) override {
    syslogger::Info("Sending New response stats notification");
    syslogger::Notice("WSSCONN:Sending New response stats notification");
    auto m = msg::NewResponse(req, MessageType::StatsNotify, statsData());
    syslogger::Noticef("WSSCONN:stats response is %v ", conn::LoggableJson(m));
    conn_.Send->Send(std::move(m));
  }

  void SendInit(const msg::DeviceMessage& req) override {
    syslogger::Info("Sending New response init stats notification");
    syslogger::Notice("WSSCONN:Sending New response init stats notification");
    auto m = msg::NewResponse(req, MessageType::InitStatsNotify, getInitStatsData());
    syslogger::Noticef("WSSCONN:Init stats response is %v ", conn::LoggableJson(m));
    conn_.Send->Send(std::move(m));
  }

  void StartNotifications(std::stop_token st) override {
    auto connected = conn_.AfterConnect->Subscribe();
    auto disconnected = conn_.AfterDisconnect->Subscribe();
    utils::StopSignal quit;
    std::stop_callback onStop(st, [&quit] { quit.Stop(); });
    bool running = true;
    while (running) {
      utils::Select sel;
      sel.OnRecv(connected, [&] {
        startFaultReport();
        startLoop();
      });
      sel.OnRecv(disconnected, [&] { StopNotifications(); });
      sel.OnRecv(quit.C(), [&] { running = false; });
      sel.OnRecv(closing_.C(), [&] { running = false; });
      sel.Wait();
    }
    conn_.AfterConnect->Unsubscribe(connected);
    conn_.AfterDisconnect->Unsubscribe(disconnected);
    StopNotifications();
  }

  // Tells the running loop to end, without waiting for it: the loop may be
  // busy with device programs or the configuration, and the connection
  // events that call this must never wait on those.  A "disconnect" command
  // publishes no disconnection, so the next connection ends the loop through
  // here too; at most one loop that has not been told to end ever runs.
  void StopNotifications() override {
    std::shared_ptr<utils::StopSignal> stop;
    {
      std::lock_guard lk(loopMu_);
      stop = std::move(loop_);
    }
    if (stop) stop->Stop();
  }

 private:
  nlohmann::json statsData() { return getStatsData(system_, conn_.LastDisconnect(), canSetupTunnel_); }

  // Replaces the running loop by a new one, each on a task of its own; the
  // destructor waits for every loop to end.
  void startLoop() {
    StopNotifications();
    auto stop = std::make_shared<utils::StopSignal>();
    std::lock_guard lk(loopMu_);
    ++liveLoops_;
    try {
      utils::Thread("stats-loop", [this, stop] {
        runLoop(*stop);
        std::lock_guard done(loopMu_);
        --liveLoops_;
        loopsEnded_.notify_all();
      }).Detach();
    } catch (const std::system_error& e) {
      --liveLoops_;
      syslogger::Error("Failed to start the stats notifier: ", e.what());
      return;
    }
    loop_ = std::move(stop);
  }

  // One notification loop, from a connection to its loss.
  void runLoop(const utils::StopSignal& stop) {
    const auto initialAt = std::chrono::steady_clock::now() + options_.initialDelay;
    bool initialPending = true;
    auto ticker = std::make_shared<utils::Reticker>();
    // Runs on the configuration service's change task too: it holds the
    // ticker, not the loop.
    auto resetTicker = [&config = config_, unit = options_.frequencyUnit, ticker] {
      const std::int64_t freq = GetStatsFrequency(config);
      syslogger::Infof("Resetting timer, frequency = %v seconds", freq);
      if (freq > 0) {
        ticker->Start(Period(freq, unit));
      } else {
        ticker->Stop();
      }
    };
    const std::uint64_t handler = config_.AddHandler(resetTicker);
    resetTicker();

    utils::ChanPtr<bool> activation = config_.GetActivationInfo();
    utils::ChanPtr<bool> linkChange = interfaceStateChange_;
    utils::ChanPtr<utils::Reticker::Tick> ticks = ticker->C();
    bool running = true;
    while (running) {
      utils::Select sel;
      sel.OnRecv(activation, [&](std::optional<bool> v) {
        if (!v) {
          activation = nullptr;
          return;
        }
        syslogger::Info("Agent activated, sending periodic stats");
        sendNotification(MessageType::StatsNotify, statsData(), stop);
      });
      sel.OnRecv(linkChange, [&](std::optional<bool> v) {
        if (!v) {
          linkChange = nullptr;
          return;
        }
        syslogger::Info("Interface change detected, sending periodic stats");
        sendNotification(MessageType::StatsNotify, statsData(), stop);
      });
      sel.OnRecv(ticks, [&](std::optional<utils::Reticker::Tick> t) {
        if (!t) {
          ticks = nullptr;
          return;
        }
        syslogger::Info("Timer expired, sending periodic stats");
        sendNotification(MessageType::StatsNotify, statsData(), stop);
      });
      sel.OnRecv(stop.C(), [&] { running = false; });
      if (initialPending) {
        sel.Deadline(initialAt, [&] {
          initialPending = false;
          syslogger::Info("Sending init stats");
          if (!sendNotification(MessageType::InitStatsNotify, getInitStatsData(), stop)) return;
          syslogger::Info("Sending periodic stats");
          sendNotification(MessageType::StatsNotify, statsData(), stop);
        });
      }
      sel.Wait();
    }
    syslogger::Notice("Stopping stats notifier");
    config_.RemoveHandler(handler);
    ticker->Shutdown();
  }

  // Queues a notification for the session; gives up when `stop` comes first.
  bool sendNotification(MessageType mt, nlohmann::json data, const utils::StopSignal& stop) {
    syslogger::Notice("WSSCONN: sendNotification for mt ", std::string(msg::String(mt)), "data is ", data);
    // A loop told to stop while it gathered the figures sends nothing: with
    // the session taking messages the select below could pick either case.
    if (stop.Stopped() || closing_.Stopped()) return false;
    bool sent = false;
    utils::Select sel;
    sel.OnSend(conn_.Send, conn::Outgoing(msg::NewNotify(system_.GetSerialNumber(), mt, std::move(data))),
               [&](bool ok) { sent = ok; });
    sel.OnRecv(stop.C(), [] {});
    sel.OnRecv(closing_.C(), [] {});
    sel.Wait();
    return sent;
  }

  // The watchdog fault report, once per agent run.
  void startFaultReport() {
    if (faultStarted_.exchange(true)) return;
    auto report = [this] {
      if (closing_.WaitFor(options_.initialDelay)) return;
      const std::string path = utils::DevicePath("/vlmr/etc/watchdog_fault");
      auto fault = ReadFault(path);
      if (!fault) return;
      nlohmann::json data = {{"timestamp", fault->timestamp}, {"reason", fault->reason}};
      if (!sendNotification(MessageType::FaultNotify, std::move(data), closing_)) return;
      if (std::remove(path.c_str()) != 0)
        syslogger::Errorf("cannot remove watchdog fault file: %v", utils::SysError("remove", path));
    };
    try {
      fault_ = utils::Thread("stats-fault", report);
    } catch (const std::system_error& e) {
      syslogger::Error("Failed to start the fault report: ", e.what());
      faultStarted_ = false;  // the next connection tries again
    }
  }

  sys::System& system_;
  conn::Conn& conn_;
  const std::shared_ptr<ini::IniFile> iniFile_;  // held for the notifier's life
  const utils::ChanPtr<bool> interfaceStateChange_;
  const bool canSetupTunnel_;
  cfg::Config& config_;
  const Options options_;

  utils::StopSignal closing_;
  std::mutex loopMu_;
  std::shared_ptr<utils::StopSignal> loop_;  // the running loop's stop signal, under loopMu_
  int liveLoops_ = 0;                         // under loopMu_
  std::condition_variable loopsEnded_;
  std::atomic<bool> faultStarted_{false};
  utils::Thread fault_;
};

}  // namespace

std::unique_ptr<Stats> NewStats(sys::System& system, conn::Conn& connection, std::shared_ptr<ini::IniFile> iniFile,
                                cfg::Config& config, bool canSetupTunnel, Options options) {
  return std::make_unique<statsService>(system, connection, std::move(iniFile), config, canSetupTunnel, options);
}

}  // namespace stats
