#include "gps/gps.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <string_view>

#include "syslogger/syslogger.h"
#include "utils/devpath.h"
#include "utils/select.h"
#include "utils/thread.h"

namespace gps {
namespace {

constexpr std::string_view devicePath = "/dev/ttyUSB1";
constexpr double movementThreshold = 1e-4;
// NMEA sentences are at most 82 bytes: a longer line is noise and is
// dropped rather than gathered without bound.
constexpr size_t maxLine = 4096;

double radians(double degrees) { return degrees * M_PI / 180; }

utils::Status writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(utils::SysError("write", std::string(devicePath)));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

class service final : public Service {
 public:
  service(cfg::Config& config, Options options) : config_(config), options_(options) {}
  ~service() override {
    Stop();
    reader_.Join();
    updater_.Join();
  }

  void Start() override {
    syslogger::Debug("Started GPS service.");
    // Without its tasks the service does nothing; the agent goes on.
    auto reader = utils::StartThread("gps-reader", [this] { gpsReader(); });
    if (!reader) return syslogger::Errorf("GPS service not started: %v", reader.error());
    auto updater = utils::StartThread("gps-updater", [this] { configUpdater(); });
    if (!updater) {
      syslogger::Errorf("GPS service not started: %v", updater.error());
      stop_.Stop();
    }
    reader_ = std::move(*reader);
    if (updater) updater_ = std::move(*updater);
  }
  void Stop() override {
    stop_.Stop();
    std::lock_guard lk(wakeMu_);
    if (wake_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  void gpsReader();
  // Reads lines from the device until a read error or the end of its data
  // (false), or until `wake` (true: the service stops).  On the reader's
  // own task: the line needs no task of its own.
  bool readLines(int fd, int wake);
  void handleSentence(std::string_view line);
  template <class T>
  bool hand(const utils::ChanPtr<T>& ch, T v) {
    bool sent = false;
    utils::Select sel;
    sel.OnSend(ch, std::move(v), [&](bool ok) { sent = ok; });
    sel.OnRecv(stop_.C(), [] {});
    sel.Wait();
    return sent;
  }
  void configUpdater();
  void applyState(const State& s);

  cfg::Config& config_;
  const Options options_;
  const utils::ChanPtr<Fix> fix_ = utils::MakeChan<Fix>(0);
  const utils::ChanPtr<Time> time_ = utils::MakeChan<Time>(0);
  const utils::ChanPtr<Date> date_ = utils::MakeChan<Date>(0);
  utils::StopSignal stop_;
  std::mutex wakeMu_;
  int wake_ = -1;  // wakes the reader from the open line's wait; guarded by wakeMu_
  utils::Thread reader_, updater_;
};

void service::gpsReader() {
  const std::string path = utils::DevicePath(devicePath);
  while (!stop_.Stopped()) {
    // O_NOCTTY: a receiver is never the agent's controlling terminal, so a
    // hang-up on its line cannot end the agent.  O_NONBLOCK: opening waits
    // for no modem line, and a write never blocks on a stalled line.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      syslogger::Errorf("Unable to open %s: %v", path, utils::SysError("open", path));
      stop_.WaitFor(options_.reopenPause);
      continue;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
      syslogger::Errorf("Unable to open %s: %v", path, utils::SysError("eventfd", path));
      ::close(fd);
      stop_.WaitFor(options_.reopenPause);
      continue;
    }
    {
      std::lock_guard lk(wakeMu_);
      wake_ = wake;
    }
    auto unpublish = [&] {
      std::lock_guard lk(wakeMu_);
      wake_ = -1;
      ::close(wake);
    };
    if (auto started = writeAll(fd, "$GPS_START\n"); !started) {
      syslogger::Errorf("Can't start GPS feed: %v", started.error());
      unpublish();
      ::close(fd);
      stop_.WaitFor(options_.reopenPause);
      continue;
    }
    // A Stop before the wake-up was published is seen here, one after it
    // through the wake-up.
    const bool stopping = stop_.Stopped() || readLines(fd, wake);
    unpublish();
    if (stopping) {
      (void)writeAll(fd, "$GPS_STOP\n");
      ::close(fd);
      return;
    }
    ::close(fd);
    syslogger::Debugf("GPS feed of %s ended, opening it again", path);
    stop_.WaitFor(options_.reopenPause);
  }
}

bool service::readLines(int fd, int wake) {
  std::string line;
  bool overlong = false;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return true;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;  // a read error or the end of the data
    for (std::string_view data(buf, static_cast<size_t>(n)); !data.empty();) {
      const auto nl = data.find('\n');
      const std::string_view part = data.substr(0, nl);
      if (line.size() + part.size() > maxLine) overlong = true;
      if (!overlong) line.append(part);
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
      // A line with its line feed of at least 2 bytes.
      if (!overlong && !line.empty()) handleSentence(line);
      line.clear();
      overlong = false;
    }
  }
}

void service::handleSentence(std::string_view line) {
  auto s = parseSentence(line);
  if (!s) {
    syslogger::Debug(s.error());
    return;
  }
  if (s->fix && !hand(fix_, *s->fix)) return;
  if (s->time && !hand(time_, *s->time)) return;
  if (s->date) hand(date_, *s->date);
}

void service::configUpdater() {
  State curr, last;
  bool first = false;
  auto next = std::chrono::steady_clock::now() + options_.updateInterval;
  for (bool running = true; running;) {
    utils::Select sel;
    sel.OnRecv(fix_, [&](std::optional<Fix> f) {
      curr.fix = *f;
      curr.haveFix = true;
      if (first || !curr.isValid()) return;
      applyState(curr);
      last = curr;
      first = true;
    });
    sel.OnRecv(time_, [&](std::optional<Time> t) {
      curr.time = *t;
      curr.haveTime = true;
    });
    sel.OnRecv(date_, [&](std::optional<Date> d) {
      curr.date = *d;
      curr.haveDate = true;
    });
    sel.OnRecv(stop_.C(), [&] { running = false; });
    sel.Deadline(next, [&] {
      next += options_.updateInterval;
      if (curr.isValid() && needsUpdate(curr, last)) {
        applyState(curr);
        last = curr;
        first = true;
      }
    });
    sel.Wait();
  }
}

void service::applyState(const State& s) {
  (void)config_.SetGPSState(s.fix.Latitude, s.fix.Longitude, timeOf(s));
}

}  // namespace

std::unique_ptr<Service> NewService(cfg::Config& config, Options options) {
  return std::make_unique<service>(config, options);
}

double centralAngle(const Fix& x, const Fix& y) {
  const double phi1 = radians(x.Latitude), phi2 = radians(y.Latitude);
  const double dLambda = radians(x.Longitude) - radians(y.Longitude);
  const double a = std::cos(phi2) * std::sin(dLambda);
  const double b = std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dLambda);
  const double c = std::sin(phi1) * std::sin(phi2) + std::cos(phi1) * std::cos(phi2) * std::cos(dLambda);
  return std::atan2(std::sqrt(a * a + b * b), c);
}

bool needsUpdate(const State& curr, const State& prev) {
  if (!curr.haveFix) return false;
  if (!prev.haveFix) return true;
  return std::abs(centralAngle(curr.fix, prev.fix)) >= movementThreshold;
}

std::chrono::sys_seconds timeOf(const State& s) {
  using namespace std::chrono;
  // Month and day are added as counts from 1 January, so that values out
  // of range roll over instead of making an invalid date.
  const year_month_day base = year{s.date.Year} / January / 1;
  const sys_days day = sys_days(base + months{s.date.Month - 1}) + days{s.date.Day - 1};
  return day + hours{s.time.Hour} + minutes{s.time.Min} + seconds{s.time.Sec};
}

}  // namespace gps
