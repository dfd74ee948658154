#pragma once
// The GPS service: reads the receiver's NMEA sentences from its serial
// device and records the position in the router configuration when it
// first becomes known and, checked periodically, after every move of at
// least 1e-4 radians of arc (about 637 m).
#include <chrono>
#include <memory>
#include <string>

#include "cfg/config.h"
#include "gps/nmea.h"

namespace gps {

class Service {
 public:
  virtual ~Service() = default;
  // Starts the service's task, which reads the receiver and records the
  // position.
  virtual void Start() = 0;
  // Stops it (the receiver gets its stop command); the destructor waits
  // for it.
  virtual void Stop() = 0;
};

struct Options {
  std::chrono::milliseconds updateInterval = std::chrono::seconds(300);
  // Before every re-open of the device.
  std::chrono::milliseconds reopenPause = std::chrono::seconds(5);
};

std::unique_ptr<Service> NewService(cfg::Config& config, Options options = {});

// The receiver's state as the service keeps it.
struct State {
  Fix fix;
  bool haveFix = false;
  Time time;
  bool haveTime = false;
  Date date;
  bool haveDate = false;
  bool isValid() const { return haveFix && haveTime && haveDate; }
};

// Great-circle central angle between two positions, in radians.
double centralAngle(const Fix& x, const Fix& y);
// Whether `curr` is to be reported after `prev`.
bool needsUpdate(const State& curr, const State& prev);
// The state's date and time as a point in time (UTC; out-of-range fields
// carry over as a calendar would).
std::chrono::sys_seconds timeOf(const State& s);

}  // namespace gps
