// ExecuteRemoteCommand and GetLogs.
#include "cfg/remoteCommands.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "api/agentInfo.h"
#include "cfg/configHandlers.h"
#include "cfg/packetCaptureHandlers.h"
#include "msg/secrets.h"
#include "syslogger/syslogger.h"
#include "utils/format.h"
#include "utils/process.h"
#include "utils/thread.h"

namespace cfg {
namespace {

using msg::MessageType;

const std::array<std::string_view, 2> permanentCommands = {"ping", "tcpdump"};
const std::array<std::string_view, 0> roCommands = {};
const std::array<std::string_view, 0> rwCommands = {};

template <class List>
bool listed(const List& list, const std::string& program) {
  return std::find(list.begin(), list.end(), program) != list.end();
}

bool granted(const api::Section& rights, const char* name) {
  if (!rights) return false;
  auto it = rights->find(name);
  return it != rights->end() && it->second == "true";
}

nlohmann::json commandOutput(const std::string& out, const std::string& err) {
  return {{"stdout", out}, {"stderr", err}};
}

}  // namespace

utils::Expected<std::vector<std::string>> parseCommandString(const nlohmann::json& data) {
  if (!data.is_object()) return utils::Fail(ErrInvalidCommand);
  auto it = data.find("cmd");
  if (it == data.end() || !it->is_array() || it->empty()) return utils::Fail(ErrInvalidCommand);
  std::vector<std::string> cmd;
  for (const auto& word : *it) {
    if (!word.is_string()) return utils::Fail(ErrInvalidCommand);
    // The program would see the word only up to a NUL: what is checked
    // here would not be what runs.
    if (word.get_ref<const std::string&>().find('\0') != std::string::npos) return utils::Fail(ErrInvalidCommand);
    cmd.push_back(word.get<std::string>());
  }
  return cmd;
}

CommandType commandType(const std::string& program) {
  if (listed(permanentCommands, program)) return CommandType::PermanentCommand;
  if (listed(roCommands, program)) return CommandType::ROCommand;
  if (listed(rwCommands, program)) return CommandType::RWCommand;
  return CommandType::NoCommand;
}

bool isRemoteCommandEnabled(const std::string& program) {
  switch (commandType(program)) {
    case CommandType::PermanentCommand: return true;
    case CommandType::ROCommand: return granted(api::ReadAgentInfo().RemoteCommands, "roCommandsEnabled");
    case CommandType::RWCommand: return granted(api::ReadAgentInfo().RemoteCommands, "rwCommandsEnabled");
    case CommandType::NoCommand: return false;
  }
  return false;
}

bool hasOwnLimit(const std::vector<std::string>& cmd) {
  if (cmd.empty() || cmd[0] != "ping") return false;
  // ping's options that take a value: the rest of their word, or the next
  // word, is that value.
  constexpr std::string_view valued = "FIilMmpQSsTtW";
  for (size_t i = 1; i < cmd.size(); ++i) {
    const std::string& a = cmd[i];
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    for (size_t j = 1; j < a.size(); ++j) {
      if (a[j] == 'c' || a[j] == 'w') return true;  // a count or a deadline
      if (valued.find(a[j]) != std::string_view::npos) {
        if (j + 1 == a.size()) ++i;
        break;
      }
    }
  }
  return false;
}

CommandResult runRemoteCommand(const std::vector<std::string>& cmd, std::optional<std::chrono::milliseconds> limit) {
  utils::Process::Options options;
  options.pipeStdout = true;
  auto process = utils::Process::Start(cmd, options);
  if (!process) return {"", process.error().message};
  const pid_t pid = process->Pid();
  utils::StopSignal finished;
  // Only signals the child before it is reaped: joined before Wait.
  utils::Thread limiter;
  if (limit) {
    auto task = utils::StartThread("rcmd-limit", [&finished, pid, limit = *limit] {
      if (finished.WaitFor(limit)) return;
      ::kill(pid, SIGINT);
      if (finished.WaitFor(std::chrono::seconds(5))) return;
      ::kill(pid, SIGKILL);
    });
    if (!task) {
      // A command nothing could stop is not left running.
      ::kill(pid, SIGKILL);
      (void)process->Wait();
      return {"", task.error().message};
    }
    limiter = std::move(*task);
  }
  auto out = process->ReadStdout();
  finished.Stop();
  limiter.Join();
  auto status = process->Wait();
  CommandResult r;
  if (out) r.Stdout = std::move(*out);
  if (!out) r.Error = out.error().message;
  else if (!status) r.Error = status.error().message;
  return r;
}

void config::HandleGetLogs(const msg::DeviceMessage& req) {
  syslogger::Info("Handle getLogs failed - not yet implemented");
  post(msg::NewError(req, MessageType::GetLogsResponse, {{"err", "GetLogs operation is not supported in this version"}}));
}

void config::HandleExecuteCommand(const msg::DeviceMessage& req) {
  const nlohmann::json shown = msg::MaskSecrets(req.Data.is_null() ? nlohmann::json::object() : req.Data);
  syslogger::Infof("Handle remote command %v", shown);
  syslogger::Noticef("WSSCONN:Handle remote command %v", shown);

  auto cmd = parseCommandString(req.Data);
  if (!cmd) {
    syslogger::Error("Failed to parse remote command");
    post(msg::NewError(req, MessageType::ExecuteRemoteCommandResponse,
                       commandOutput("", "Failed to parse remote command")));
    return;
  }
  if (!isRemoteCommandEnabled(cmd->front())) {
    const char* refusal = "Remote command execution is not allowed: %s";
    syslogger::Warningf(refusal, msg::MaskSecrets(nlohmann::json(*cmd)));
    const std::string text = utils::Sprintf(refusal, nlohmann::json(*cmd));
    post(msg::NewError(req, MessageType::ExecuteRemoteCommandResponse, commandOutput("", text)));
    return;
  }
  if (cmd->front() == "tcpdump") return runCapture(req, *cmd);

  std::optional<std::chrono::milliseconds> limit;
  if (!hasOwnLimit(*cmd)) limit = remoteCommandTimeLimit;
  CommandResult r = runRemoteCommand(*cmd, limit);
  syslogger::Debugf("Remote command %s executed successfully: %s, %s", msg::MaskSecrets(nlohmann::json(*cmd)), r.Stdout,
                    r.Error);
  post(msg::NewResponse(req, MessageType::ExecuteRemoteCommandResponse, commandOutput(r.Stdout, r.Error)));
}

void config::runCapture(const msg::DeviceMessage& req, const std::vector<std::string>& cmd) {
  auto fail = [&](const std::string& text) {
    post(msg::NewError(req, MessageType::ExecuteRemoteCommandResponse, pcStatusMap(PCFailed, text)));
  };
  auto pc = NewPCConfig(cmd);
  if (!pc) return fail(pc.error().message);

  auto statuses = utils::MakeChan<PCStatus>(0);
  auto run = utils::StartThread("pc-run", [pc = *pc, statuses, this] {
    cfg::Start(pc, *statuses, stop_);
    statuses->Close();
  });
  if (!run) return fail(run.error().message);
  while (auto s = statuses->Recv()) {
    if (s->Status == PCInProgress) {
      post(msg::NewResponse(req, MessageType::ExecuteRemoteCommandResponse, pcStatusMap(PCInProgress)));
    } else if (s->Status == PCFailed) {
      fail(s->Error);
    } else if (s->Status == PCCompleted) {
      nlohmann::json data = pcStatusMap(PCCompleted);
      if (req.Data.is_object() && req.Data.contains("seqId")) data["seqId"] = req.Data["seqId"];
      post(msg::NewNotify(req.DeviceId, MessageType::PacketCaptureNotify, data));
    }
  }
}

}  // namespace cfg
