#include <malloc.h>

#include <cstddef>
#include <string>
#include <vector>

#include "main/signals.h"
#include "main/startup.h"
#include "utils/thread.h"

namespace {

// The agent's task stack.  Its deepest task (the read task, then a request,
// rendering the most deeply nested message a session accepts: 656 levels in
// 4096 bytes) touches about 270 KiB, the armhf build about 200 KiB
// (bench/task_stacks.py); sanitizer builds need several times more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kAgentTaskStack = 4 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kAgentTaskStack = 4 * 1024 * 1024;
#else
constexpr std::size_t kAgentTaskStack = 1024 * 1024;
#endif
#else
constexpr std::size_t kAgentTaskStack = 1024 * 1024;
#endif

}  // namespace

int main(int argc, char** argv) {
  // Each manager session and each request runs on threads of its own, and
  // glibc gives a new thread that allocates an arena of its own (up to eight
  // per core), each keeping freed memory for later: over a few hundred
  // reconnects that more than doubled the agent's anonymous memory.  One
  // arena made requests in flight queue for its lock (a sixth of the time
  // of a burst of configuration reads); two take a quarter less processor
  // time per request for about 40 KiB more at idle, four little more for
  // twice that.
  mallopt(M_ARENA_MAX, 2);
  // Before any task starts: every task gets the agent's stack instead of the
  // 8 MiB the main thread's limit would give each.
  utils::SetTaskStackSize(kAgentTaskStack);
  // Before any other task: they all inherit its signal mask.
  agentmain::HandleStopSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  return agentmain::Run(args);
}
