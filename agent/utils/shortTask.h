#pragma once
// Tasks that run one short piece of work (a request) on stacks the agent
// maps itself.  glibc keeps the stack of every ended thread for the next
// one, and the top of each (the thread's descriptor and static TLS, about
// 16 KiB) stays resident: a burst of 32 requests at once left 32 of them,
// half a MiB, for the rest of the program.  The stacks of ended short tasks
// are unmapped when the next one starts and when the agent goes quiet
// (ReleaseEndedShortTasks, called by the idle trim).

#include <functional>
#include <string>

#include "utils/error.h"

namespace utils {

// Starts `fn` on a task named `name` with the default task stack size
// (SetTaskStackSize); nobody joins it.  Fails, with the reason, when no
// stack or thread can be had.
Status StartShortTask(std::string name, std::function<void()> fn);

// Unmaps the stacks of the short tasks that have ended.
void ReleaseEndedShortTasks();

// Short tasks started and not yet released (running or ended).
int ShortTasksHeld();

}  // namespace utils
