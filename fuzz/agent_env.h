// A private device tree for targets that reach the agent's device paths.
#pragma once

#include <string>

namespace fuzz {

// Made once per process, removed at exit: DEVICE_ROOT points at a fresh
// tree and PATH at tools that do nothing, so that handlers that run device
// programs (clock, password script, configuration tool, reload scripts)
// touch nothing of this machine.  The agent's log goes nowhere, but every
// record is still formatted.  Returns the tree's root.
const std::string& AgentEnv();

}  // namespace fuzz
