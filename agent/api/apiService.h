#pragma once
// The local status interface: HTTP on a Unix socket or a TCP port, answering
// /status (the agent info file as compact JSON) and /logs (the system log).
#include <string>

#include "utils/error.h"

namespace api {

// Starts serving at `addr` ("unix:///path" or "tcp://host:port") on a task
// of its own.  Fails with "Invalid protocol %s" for another scheme.
utils::Status StartApiService(const std::string& addr);

// Serves the requests of one connected socket on the calling task until the
// peer closes it, stays idle, or sends something that is not a request.
// Nothing thrown while serving leaves it.  The socket stays open.
void ServeConnection(int fd);

// The bodies of the two handlers.
std::string StatusBody();
std::string LogsBody();

}  // namespace api
