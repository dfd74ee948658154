#pragma once
#include <string>
#include <string_view>

namespace utils {

// Resolves a fixed absolute device path (device files, the device's programs
// and scripts, init scripts, /vlmr/..., /tmp/..., /var/run/..., /dev/log).
// With DEVICE_ROOT set in the environment the path is placed under it, so
// the agent can run against a simulated device; /proc/... and /bin/sh are
// never moved.  DEVICE_ROOT is read on every call: it is fixed for the life
// of the process, and tests set it before calling.
std::string DevicePath(std::string_view path);

}  // namespace utils
