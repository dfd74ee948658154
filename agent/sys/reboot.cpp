#include <sys/stat.h>

#include <thread>

#include "sys/system.h"
#include "syslogger/syslogger.h"
#include "utils/devpath.h"
#include "utils/process.h"
#include "utils/thread.h"

namespace sys {

utils::Status RebootDevice() {
  const std::string script = utils::DevicePath("/vlmr/scripts/reboot.sh");
  struct stat st {};
  utils::Status found;
  if (::stat(script.c_str(), &st) != 0) {
    found = std::unexpected(utils::SysError("stat", script));
  } else if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    found = utils::Fail(script + " is not an executable file");
  }
  if (!found) {
    syslogger::Errorf("Unable to find %s: %v", script, found.error());
    return found;
  }
  // The script stops the agent on its way down: it must not end with it.
  utils::Process::Options options;
  options.survivesAgent = true;
  auto process = utils::Process::Start({script}, options);
  if (!process) {
    syslogger::Errorf("Unable to execute reboot: %v", process.error());
    return std::unexpected(process.error());
  }
  // Not waited for here: a detached task reaps the script whenever it ends
  // (normally never, as the router goes down).
  auto reap = [p = std::move(*process)]() mutable { (void)p.Wait(); };
  try {
    utils::Thread("reboot-reaper", std::move(reap)).Detach();
  } catch (const std::system_error& e) {
    // Without a reaper the script is waited for here.
    syslogger::Error("Failed to start a task: ", e.what());
    reap();
  }
  syslogger::Notice("Rebooting ... ");
  return {};
}

utils::Status ResetCellUsage() {
  auto out = utils::Run({utils::DevicePath("/vlmr/bin/usageModify"), "reset_periodusage"});
  if (!out) {
    syslogger::Errorf("Unable to clear cell data usage: %v", out.error());
    return std::unexpected(out.error());
  }
  syslogger::Info("Cell data usage was reset");
  syslogger::Notice("WSSCONN:Cell data usage was reset");
  return {};
}

}  // namespace sys
