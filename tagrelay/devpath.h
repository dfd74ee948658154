// Resolution of the fixed device paths tagrelay uses (pid file, syslog
// socket, simulated device files).
#pragma once

#include <string>
#include <string_view>

namespace tagrelay {

// Returns path prefixed with $DEVICE_ROOT when that variable is set and not
// empty, except /proc/... and /bin/sh, which always stay as they are.
std::string DevicePath(std::string_view path);

}  // namespace tagrelay
