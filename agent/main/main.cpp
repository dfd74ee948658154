#include <malloc.h>

#include <string>
#include <vector>

#include "main/startup.h"
#include "utils/thread.h"

int main(int argc, char** argv) {
  // Each manager session and each request runs on threads of its own, and
  // glibc gives a new thread that allocates an arena of its own (up to eight
  // per core), each keeping freed memory for later: over a few hundred
  // reconnects that more than doubled the agent's anonymous memory.  The
  // agent's threads mostly wait, so one shared arena costs nothing in speed.
  mallopt(M_ARENA_MAX, 1);
  // Before any task starts: every task gets the agent's small stack.
  utils::SetTaskStackSize();
  std::vector<std::string> args(argv + 1, argv + argc);
  return agentmain::Run(args);
}
