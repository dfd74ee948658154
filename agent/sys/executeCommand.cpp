/*
 * Runs a device program through utils::Run and hands back its output or its error, logging the
 * command beforehand and a failure afterwards. Arguments reach the log only through the masking
 * step, while the program gets the real ones.
 */
#include "sys/executeCommand.h"

#include "syslogger/syslogger.h"
#include "utils/process.h"

namespace sys {
namespace {

// The password script converts the web password between its stored and
// plain forms: its arguments carry the password.
constexpr std::string_view kPasswordScript = "/vlmr/scripts/cryptoPassword.sh";

bool IsPasswordScript(const std::string& command) {
  const auto slash = command.rfind('/');
  const std::string_view base =
      slash == std::string::npos ? std::string_view(command) : std::string_view(command).substr(slash + 1);
  // Compares the file name alone, so the script is recognised under any directory, a test's device
  // tree included.
  return base == kPasswordScript.substr(kPasswordScript.rfind('/') + 1);
}

}  // namespace

std::vector<std::string> LoggableArguments(const std::string& command, const std::vector<std::string>& arguments) {
  if (!IsPasswordScript(command)) return arguments;
  // One mask per argument: the log still shows how many there were.
  return std::vector<std::string>(arguments.size(), "******");
}

utils::Expected<std::string> ExecuteCmd(const std::string& command, const std::vector<std::string>& arguments) {
  syslogger::Debugf("Executing command %s: %v", command, LoggableArguments(command, arguments));
  std::vector<std::string> argv{command};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto out = utils::Run(argv);
  if (!out) {
    syslogger::Errorf("Failed to execute command %s: %s", command, out.error());
    return std::unexpected(out.error());
  }
  return out;
}

}  // namespace sys
