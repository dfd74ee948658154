#pragma once
// The agent's common way of running a device program and taking its output.
#include <string>
#include <vector>

#include "utils/error.h"

namespace sys {

// Runs `command` directly (no shell) with `arguments` and the agent's
// environment, and waits for it.  Gives all of its standard output,
// unaltered; standard error is dropped.  A program that cannot be started
// or exits non-zero is a failure, even when it printed something.  The
// arguments of the password script are never logged.
utils::Expected<std::string> ExecuteCmd(const std::string& command, const std::vector<std::string>& arguments);

// The argument list as a log line may show it: the password script's
// arguments are masked.
std::vector<std::string> LoggableArguments(const std::string& command, const std::vector<std::string>& arguments);

}  // namespace sys
