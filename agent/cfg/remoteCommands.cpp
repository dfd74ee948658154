// ExecuteRemoteCommand and GetLogs.
#include "cfg/remoteCommands.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "api/agentInfo.h"
#include "cfg/configHandlers.h"
#include "cfg/packetCaptureHandlers.h"
#include "msg/secrets.h"
#include "syslogger/syslogger.h"
#include "utils/format.h"
#include "utils/process.h"
#include "utils/select.h"
#include "utils/thread.h"

namespace cfg {
namespace {

using msg::MessageType;

// A program listed here runs whatever rights the agent info file records. The match is on the
// exact word, so "/bin/ping" or "Ping" is not found.
const std::array<std::string_view, 2> permanentCommands = {"ping", "tcpdump"};
const std::array<std::string_view, 0> roCommands = {};
const std::array<std::string_view, 0> rwCommands = {};

template <class List>
bool listed(const List& list, const std::string& program) {
  return std::find(list.begin(), list.end(), program) != list.end();
}

// Anything but the exact text "true" refuses: a missing section, a missing name or another value
// all count as not granted.
bool granted(const api::Section& rights, const char* name) {
  if (!rights) return false;
  auto it = rights->find(name);
  return it != rights->end() && it->second == "true";
}

nlohmann::json commandOutput(const std::string& out, const std::string& err) {
  return {{"stdout", out}, {"stderr", err}};
}

}  // namespace

// A returned list has at least one word, which HandleExecuteCommand relies on when it takes the
// front of it.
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

// Walks the words as grouped short options. For "-nc 3", n takes no value and is passed over; c
// ends its word, so the next word, "3", becomes the count.
bool hasOwnLimit(const std::vector<std::string>& cmd) {
  if (cmd.empty() || cmd[0] != "ping") return false;
  // ping's options that take a value: the rest of their word, or the next
  // word, is that value.  The last count and deadline given are the ones
  // ping keeps; a deadline of 0 is none.
  constexpr std::string_view valued = "FIilMmpQSsTtWcw";
  std::optional<std::string> count, deadline;
  for (size_t i = 1; i < cmd.size(); ++i) {
    const std::string& a = cmd[i];
    // Plain words, a lone "-" and long options starting with "--" are passed over; none of them
    // sets a count or deadline here.
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    for (size_t j = 1; j < a.size(); ++j) {
      if (valued.find(a[j]) == std::string_view::npos) continue;
      std::string value;
      if (j + 1 < a.size())
        value = a.substr(j + 1);
      else if (i + 1 < cmd.size())
        value = cmd[++i];
      if (a[j] == 'c') count = value;
      if (a[j] == 'w') deadline = value;
      // The rest of this word was the option's value, so its letters must not be examined as
      // options.
      break;
    }
  }
  // Text that does not start with a number converts to 0, as does the empty value of a "-c" with
  // no word after it, so neither counts as a limit.
  auto nonZero = [](const std::optional<std::string>& v) { return v && std::strtod(v->c_str(), nullptr) != 0; };
  return nonZero(count) || nonZero(deadline);
}

std::chrono::milliseconds commandTimeLimit(const std::vector<std::string>& cmd, const char* limitMs) {
  std::chrono::milliseconds most = remoteCommandMaxTime;
  if (limitMs != nullptr && *limitMs != '\0') {
    char* end = nullptr;
    const long long v = std::strtoll(limitMs, &end, 10);
    // The setting counts only if the whole text is a positive number below the maximum: "3000"
    // gives 3 s, while "3s", "-5" and "600000" leave the 300 s in place.
    if (*end == '\0' && v > 0 && std::chrono::milliseconds(v) < most) most = std::chrono::milliseconds(v);
  }
  if (hasOwnLimit(cmd)) return most;
  // A lowered maximum also holds for commands without a limit of their own: with "3000" the result
  // is 3 s, not 60 s.
  return std::min<std::chrono::milliseconds>(remoteCommandTimeLimit, most);
}

namespace {

// A command's output as it is answered: the first `cap` bytes, and once
// those are passed, the last lines of the rest.
class CappedOutput {
 public:
  explicit CappedOutput(std::size_t cap) : cap_(cap) {}

  // False once the cap has been passed.
  bool Add(std::string_view data) {
    if (!cut_) {
      // Until the cut, head_ never grows past cap_, so this subtraction cannot wrap. Output of
      // exactly cap_ bytes still fits and is not marked as cut.
      const std::size_t room = cap_ - head_.size();
      if (data.size() <= room) {
        head_.append(data);
        return true;
      }
      // With a cap of 1000 and 990 bytes held, a block of 30 puts 10 bytes into head_ and leaves
      // 20 for tail_.
      head_.append(data.substr(0, room));
      data.remove_prefix(room);
      cut_ = true;
    }
    tail_.append(data);
    // Dropping from the front keeps the newest 1024 bytes, so memory stays bounded however long
    // the command goes on printing.
    if (tail_.size() > kTail) tail_.erase(0, tail_.size() - kTail);
    return false;
  }

  std::string Text() const {
    if (!cut_) return head_;
    // Whole lines on both sides of the cut where there are lines, so no
    // character is split.
    const std::size_t last = head_.rfind('\n');
    std::string out = last == std::string::npos ? head_ + "\n" : head_.substr(0, last + 1);
    out += utils::Sprintf("[output cut after %d bytes]\n", cap_);
    // The tail may begin in the middle of a line, so everything up to its first line feed is left
    // out; a tail without a line feed adds nothing.
    const std::size_t nl = tail_.find('\n');
    if (nl != std::string::npos) out += tail_.substr(nl + 1);
    return out;
  }

 private:
  static constexpr std::size_t kTail = 1024;
  const std::size_t cap_;
  std::string head_, tail_;
  bool cut_ = false;
};

}  // namespace

// The caller reads standard output to its end while a second task, the limiter, waits for the end,
// the overflow or the time limit and signals the child. The two meet through the stop signals, and
// the exit status is collected last.
CommandResult runRemoteCommand(const std::vector<std::string>& cmd, std::chrono::milliseconds limit,
                               std::size_t outputCap) {
  utils::Process::Options options;
  options.pipeStdout = true;
  auto process = utils::Process::Start(cmd, options);
  if (!process) return {"", process.error().message};
  const pid_t pid = process->Pid();
  utils::StopSignal finished, overflowed;
  std::atomic<bool> timedOut{false};
  // Only signals the child before it is reaped: joined before Wait.
  auto limiter = utils::StartThread("rcmd-limit", [&finished, &overflowed, &timedOut, pid, limit] {
    bool done = false;
    utils::Select sel;
    sel.OnRecv(finished.C(), [&] { done = true; });
    // The empty handler only wakes the wait. The child is then interrupted as at the time limit,
    // but timedOut stays false and no time note is added.
    sel.OnRecv(overflowed.C(), [] {});
    sel.Timeout(limit, [&] { timedOut = true; });
    sel.Wait();
    if (done) return;
    ::kill(pid, SIGINT);
    if (finished.WaitFor(std::chrono::seconds(5))) return;
    ::kill(pid, SIGKILL);
  });
  if (!limiter) {
    // A command nothing could stop is not left running.
    ::kill(pid, SIGKILL);
    (void)process->Wait();
    return {"", limiter.error().message};
  }
  CappedOutput out(outputCap);
  utils::Status read;
  std::array<char, 16384> buf;
  for (;;) {
    auto n = process->ReadStdoutSome(buf);
    if (!n) {
      read = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    // Reading goes on after the overflow: a child blocked on a full pipe could not print its
    // closing lines and end.
    if (!out.Add(std::string_view(buf.data(), *n))) overflowed.Stop();
  }
  // This must come before Join: the limiter would otherwise sleep until the limit and then signal
  // a child that has already closed its output.
  finished.Stop();
  limiter->Join();
  auto status = process->Wait();
  CommandResult r;
  r.Stdout = out.Text();
  // Read after Join, so the limiter can no longer change it.
  if (timedOut) {
    const long long ms = limit.count();
    if (!r.Stdout.empty() && r.Stdout.back() != '\n') r.Stdout += '\n';
    // A limit of 60000 is shown as "60 s", one of 300 as "300 ms".
    r.Stdout += ms % 1000 == 0 ? utils::Sprintf("[ended after the time limit of %d s]\n", ms / 1000)
                               : utils::Sprintf("[ended after the time limit of %d ms]\n", ms);
  }
  // A read failure takes precedence over the exit status, as there is room for one error text.
  if (!read)
    r.Error = read.error().message;
  else if (!status) r.Error = status.error().message;
  return r;
}

void config::HandleGetLogs(const msg::DeviceMessage& req) {
  syslogger::Info("Handle getLogs failed - not yet implemented");
  post(msg::NewError(req, MessageType::GetLogsResponse, {{"err", "GetLogs operation is not supported in this version"}}));
}

// Runs on the caller's task and returns when the command has ended; for a capture that is after
// its last status. The command is parsed first, then checked against the rights, and only then
// started.
void config::HandleExecuteCommand(const msg::DeviceMessage& req) {
  // The masked copy is for the log only; the command itself is taken from the request as it came.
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
  // A capture answers with status maps instead of stdout and stderr, so it leaves before the
  // common path below.
  if (cmd->front() == "tcpdump") return runCapture(req, *cmd);

  CommandResult r = runRemoteCommand(*cmd, commandTimeLimit(*cmd, std::getenv("REMOTE_COMMAND_LIMIT_MS")));
  syslogger::Debugf("Remote command %s executed successfully: %s, %s", msg::MaskSecrets(nlohmann::json(*cmd)), r.Stdout,
                    r.Error);
  // A command that ran and failed is still answered as a normal response, with the failure text
  // under stderr.
  post(msg::NewResponse(req, MessageType::ExecuteRemoteCommandResponse, commandOutput(r.Stdout, r.Error)));
}

void config::runCapture(const msg::DeviceMessage& req, const std::vector<std::string>& cmd) {
  auto fail = [&](const std::string& text) {
    post(msg::NewError(req, MessageType::ExecuteRemoteCommandResponse, pcStatusMap(PCFailed, text)));
  };
  // Success takes the one capture slot, so from here either Start or CancelPCConfig has to run.
  auto pc = NewPCConfig(cmd);
  if (!pc) return fail(pc.error().message);

  auto statuses = utils::MakeChan<PCStatus>(0);
  auto run = utils::StartThread("pc-run", [pc = *pc, statuses, this] {
    cfg::Start(pc, *statuses, stop_);
    // Closing ends the receive loop below, which would otherwise wait for another status after the
    // last one.
    statuses->Close();
  });
  if (!run) {
    CancelPCConfig();
    return fail(run.error().message);
  }
  while (auto s = statuses->Recv()) {
    if (s->Status == PCInProgress) {
      post(msg::NewResponse(req, MessageType::ExecuteRemoteCommandResponse, pcStatusMap(PCInProgress)));
    } else if (s->Status == PCFailed) {
      fail(s->Error);
    } else if (s->Status == PCCompleted) {
      nlohmann::json data = pcStatusMap(PCCompleted);
      // The completion is a notification built without the request, so the request's seqId is
      // copied in to let the manager match the two.
      if (req.Data.is_object() && req.Data.contains("seqId")) data["seqId"] = req.Data["seqId"];
      post(msg::NewNotify(req.DeviceId, MessageType::PacketCaptureNotify, data));
    }
  }
}

}  // namespace cfg
