#pragma once
// The manager's remote commands: which programs may run (a fixed
// classification and the rights recorded in the agent info file) and
// running one directly with its output returned.
#include <chrono>
#include <optional>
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

// A command given no time limit of its own (ping without a count) is
// ended after this long; what it printed so far is answered.
inline constexpr std::chrono::seconds remoteCommandTimeLimit{60};

// Whether the command bounds its own running time.  Only ping's count is
// known: every other command gets the time limit.
bool hasOwnLimit(const std::vector<std::string>& cmd);

struct CommandResult {
  std::string Stdout;
  std::string Error;  // empty on success, else the failure's text
};

// Runs `cmd` directly (no shell); its standard error is dropped.  At
// `limit`, when given, it gets SIGINT (ping then prints its summary), and
// SIGKILL 5 s later.
CommandResult runRemoteCommand(const std::vector<std::string>& cmd, std::optional<std::chrono::milliseconds> limit);

}  // namespace cfg
