#pragma once
// The system's process list, as /proc shows it.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace utils {

// Whether the text of /proc/PID/status shows a process that has ended and
// waits to be reaped (Z, zombie) or is being removed (X, dead).  Such a
// process is not running: a killed program stays a zombie until its parent
// reaps it, and an orphan's new parent (init) may take its time.
bool StatusShowsEnded(std::string_view status);

// The pids of /proc, in no particular order (none when it cannot be read).
std::vector<pid_t> ProcessIds();

// The executable name of a running process (the Name line of its status);
// empty when it has ended (see StatusShowsEnded) or is gone.
std::string RunningProcessName(pid_t pid);

// The words of a process's command line; none for one that has ended.
std::vector<std::string> CommandLine(pid_t pid);

}  // namespace utils
