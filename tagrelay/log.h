// The system log of tagrelay: identity "tagrelay", facility daemon, with the
// process id, console fallback and an immediate connection.
//
// Without $DEVICE_ROOT this is the C library's syslog. With it, records go as
// datagrams in the same format to $DEVICE_ROOT/dev/log, so that a simulated
// device can collect them.
#pragma once

#include <syslog.h>

namespace tagrelay::log {

void Open();

// printf-style; %m stands for the text of errno as at the call.
void Write(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tagrelay::log
