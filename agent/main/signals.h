#pragma once
// How the agent ends: on SIGTERM (what its init script's stop sends) or
// SIGINT it ends every program it started, then exits with status 0.
#include <chrono>

namespace agentmain {

// How long the programs the agent started are given to end on their
// first signal (SIGTERM; a hang-up for a terminal's shell) before SIGKILL.
// The init script waits 10 s for the agent as a whole.
inline constexpr std::chrono::seconds kChildrenStopGrace{2};

// The agent's own OOM score adjustment: the OOM killer takes its children
// (score +500) and most other programs first, yet still the agent itself
// before a system that runs out of memory for good.
inline constexpr int kAgentOomScoreAdj = -500;

// Blocks SIGTERM and SIGINT for the calling thread and every task started
// after it (call it first, before any task), and starts the task that
// waits for them.  A SIGINT ignored by whoever started the agent (a
// background job of a shell) stays ignored.
void HandleStopSignals();

}  // namespace agentmain
