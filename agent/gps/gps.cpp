#include "gps/gps.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string_view>

#include "syslogger/syslogger.h"
#include "utils/devpath.h"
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

// One task serves the receiver: it reads the line and keeps the state,
// and does the periodic check between reads (or pauses), so that no task
// waits beside it for the sentences.
class service final : public Service {
 public:
  service(cfg::Config& config, Options options) : config_(config), options_(options) {}
  ~service() override {
    Stop();
    reader_.Join();
  }

  void Start() override {
    syslogger::Debug("Started GPS service.");
    // Without its task the service does nothing; the agent goes on.
    auto reader = utils::StartThread("gps-reader", [this] { gpsReader(); });
    if (!reader) return syslogger::Errorf("GPS service not started: %v", reader.error());
    reader_ = std::move(*reader);
  }
  void Stop() override {
    stop_.Stop();
    std::lock_guard lk(wakeMu_);
    if (wake_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  using Clock = std::chrono::steady_clock;

  void gpsReader();
  // Reads lines from the device until a read error or the end of its data
  // (false), or until `wake` (true: the service stops).
  bool readLines(int fd, int wake);
  // Waits `d` unless stopped, doing the periodic checks that fall due.
  void pause(Clock::duration d);
  void handleSentence(std::string_view line);
  // The periodic checks due by now.
  void checkDue();
  void applyState(const State& s);

  cfg::Config& config_;
  const Options options_;
  utils::StopSignal stop_;
  std::mutex wakeMu_;
  int wake_ = -1;  // wakes the reader from the open line's wait; guarded by wakeMu_
  // The reader's alone.
  State curr_, last_;
  bool reported_ = false;  // a position has been recorded
  Clock::time_point nextCheck_;
  utils::Thread reader_;
};

void service::gpsReader() {
  const std::string path = utils::DevicePath(devicePath);
  nextCheck_ = Clock::now() + options_.updateInterval;
  while (!stop_.Stopped()) {
    // O_NOCTTY: a receiver is never the agent's controlling terminal, so a
    // hang-up on its line cannot end the agent.  O_NONBLOCK: opening waits
    // for no modem line, and a write never blocks on a stalled line.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      syslogger::Errorf("Unable to open %s: %v", path, utils::SysError("open", path));
      pause(options_.reopenPause);
      continue;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
      syslogger::Errorf("Unable to open %s: %v", path, utils::SysError("eventfd", path));
      ::close(fd);
      pause(options_.reopenPause);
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
      pause(options_.reopenPause);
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
    pause(options_.reopenPause);
  }
}

bool service::readLines(int fd, int wake) {
  std::string line;
  bool overlong = false;
  char buf[4096];
  for (;;) {
    checkDue();
    const auto untilCheck = std::chrono::ceil<std::chrono::milliseconds>(nextCheck_ - Clock::now()).count();
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(
        fds, 2, static_cast<int>(std::clamp<decltype(untilCheck)>(untilCheck, 0, std::numeric_limits<int>::max())));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) continue;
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

void service::pause(Clock::duration d) {
  const auto until = Clock::now() + d;
  for (;;) {
    if (stop_.WaitFor(std::min(until, nextCheck_) - Clock::now())) return;
    checkDue();
    if (Clock::now() >= until) return;
  }
}

void service::handleSentence(std::string_view line) {
  auto s = parseSentence(line);
  if (!s) {
    syslogger::Debug(s.error());
    return;
  }
  // Nothing is recorded once the service stops.
  if (stop_.Stopped()) return;
  if (s->fix) {
    curr_.fix = *s->fix;
    curr_.haveFix = true;
    // The first position is recorded as soon as it is known.
    if (!reported_ && curr_.isValid()) {
      applyState(curr_);
      last_ = curr_;
      reported_ = true;
    }
  }
  if (s->time) {
    curr_.time = *s->time;
    curr_.haveTime = true;
  }
  if (s->date) {
    curr_.date = *s->date;
    curr_.haveDate = true;
  }
}

void service::checkDue() {
  while (Clock::now() >= nextCheck_) {
    nextCheck_ += options_.updateInterval;
    if (curr_.isValid() && needsUpdate(curr_, last_)) {
      applyState(curr_);
      last_ = curr_;
      reported_ = true;
    }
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
