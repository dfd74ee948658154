#pragma once
// The manager's remote commands: which programs may run (a fixed
// classification and the rights recorded in the agent info file) and
// running one directly with its output returned.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace cfg {

enum class CommandType { ROCommand = 0, RWCommand = 1, PermanentCommand = 2, NoCommand = 3 };

// The command of a request's data: "cmd" must be a non-empty list of
// strings without NUL bytes (ErrInvalidCommand otherwise).
utils::Expected<std::vector<std::string>> parseCommandString(const nlohmann::json& data);

// Permanent list first, then the read-only and read-write lists.
CommandType commandType(const std::string& program);

// Whether `program` may run under the rights of the agent info file.
bool isRemoteCommandEnabled(const std::string& program);

// How long a remote command may run.  A ping without a count or deadline
// of its own would never end: it is stopped after remoteCommandTimeLimit.
// Whatever its options, no command runs longer than remoteCommandMaxTime
// (a huge count, a day's interval); REMOTE_COMMAND_LIMIT_MS in the
// environment lowers both, for tests.
inline constexpr std::chrono::seconds remoteCommandTimeLimit{60};
inline constexpr std::chrono::seconds remoteCommandMaxTime{300};

// At most this much of a command's output is answered (ping -i 0 prints
// thousands of lines a second); what follows is dropped but for its last
// lines, which hold ping's summary.
inline constexpr std::size_t remoteCommandOutputCap = 65536;

// Whether the command bounds its own running time: a ping with a count or
// a non-zero deadline.  Every other command gets the shorter limit.
bool hasOwnLimit(const std::vector<std::string>& cmd);

// The time limit of `cmd`, from the limits above and `limitMs` (the
// environment setting, null when unset).
std::chrono::milliseconds commandTimeLimit(const std::vector<std::string>& cmd, const char* limitMs);

struct CommandResult {
  std::string Stdout;
  std::string Error;  // empty on success, else the failure's text
};

// Runs `cmd` directly (no shell); its standard error is dropped.  At
// `limit`, or once its output passed `outputCap`, it gets SIGINT (ping then
// prints its summary), and SIGKILL 5 s later.  A note at the end of Stdout
// says when the time limit ended it; one where the output was cut says so.
CommandResult runRemoteCommand(const std::vector<std::string>& cmd, std::chrono::milliseconds limit,
                               std::size_t outputCap = remoteCommandOutputCap);

}  // namespace cfg
