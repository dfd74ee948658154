#pragma once
#include <string>
#include <vector>

#include "utils/error.h"

namespace sys {

// Runs one of the system's network tools: /sbin/<name> (a device path), or
// <name> through PATH when the device has no such file, with LANG=C unless
// the agent's environment sets LANG itself.  Gives its standard output;
// standard error is dropped.
utils::Expected<std::string> RunNetTool(const std::string& name, const std::vector<std::string>& arguments);

}  // namespace sys
