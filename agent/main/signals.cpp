#include "main/signals.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "syslogger/syslogger.h"
#include "utils/process.h"
#include "utils/thread.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AGENT_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define AGENT_LEAK_CHECK 1
#endif
#ifdef AGENT_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace agentmain {

void HandleStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  struct sigaction old {};
  if (::sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&stop, SIGINT);
  // Blocked signals are kept for sigwait even where they were ignored.
  ::signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto waiter = [stop] {
    int sig = 0;
    while (::sigwait(&stop, &sig) != 0) {
    }
    const char* name = sigabbrev_np(sig);
    syslogger::Noticef("Received SIG%s: ending the programs started, then the agent", name ? name : "?");
    utils::EndChildren(kChildrenStopGrace);
    syslogger::Notice("Agent stopped");
    std::fflush(nullptr);
#ifdef AGENT_LEAK_CHECK
    // _exit() skips the leak check an AddressSanitizer build makes at exit:
    // made here, a leak ends the agent with the sanitizer's exit code.
    __lsan_do_leak_check();
#endif
    // Not exit(): the other tasks still run, and would meet destroyed objects.
    ::_exit(0);
  };
  if (auto st = utils::StartDetached("signals", waiter); !st) {
    // Without the task the signals keep their default action.
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
  }
}

}  // namespace agentmain
