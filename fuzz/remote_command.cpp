// The data of the manager's remote command requests: the command words, and
// a packet capture's extra tcpdump arguments, which must never let it read,
// write or run another file.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cfg/packetCaptureHandlers.h"
#include "cfg/remoteCommands.h"
#include "fuzz/fuzz.h"

namespace {

// What was accepted, as tcpdump reads it: no long option and no option word
// that writes, reads or runs, unless it is the value of the option before it.
void checkAcceptedCaptureArgs(const std::vector<std::string>& extra) {
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const std::string& a = extra[i];
    const bool valueOfPrevious = i > 0 && extra[i - 1].size() >= 2 && extra[i - 1][0] == '-' &&
                                 std::string_view("BciMsTy").find(extra[i - 1].back()) != std::string_view::npos;
    if (valueOfPrevious) continue;
    if (a.starts_with("--")) fuzz::Fail("a long option passed: " + a);
    if (a.size() >= 2 && a[0] == '-' && std::string_view("wrzZFVCGWEm").find(a[1]) != std::string_view::npos)
      fuzz::Fail("an option reaching another file passed: " + a);
  }
}

// The words a child is given, as it sees them: each up to its first NUL.
std::vector<std::string> asExecSees(const std::vector<std::string>& words) {
  std::vector<std::string> seen;
  for (const auto& w : words) seen.push_back(w.substr(0, w.find('\0')));
  return seen;
}

void checkAcceptedCommand(const nlohmann::json& json, const std::vector<std::string>& cmd) {
  const auto& list = json["cmd"];
  if (list.size() != cmd.size()) fuzz::Fail("words lost or added");
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    if (list[i].get<std::string>() != cmd[i]) fuzz::Fail("a word changed");
    if (cmd[i].find('\0') != std::string::npos) fuzz::Fail("a word with a NUL passed");
  }
  (void)cfg::commandType(cmd.front());
  // Whatever the options, a command is given a time limit, never above the
  // longest one.
  const auto limit = cfg::commandTimeLimit(cmd, nullptr);
  if (limit <= std::chrono::milliseconds(0) || limit > cfg::remoteCommandMaxTime) fuzz::Fail("a command without limit");
  if (cmd.size() < 3) return;
  // A capture's duration is accepted only within 1 s to a day, and as the
  // number it is written as.
  if (auto d = cfg::parseCaptureDuration(cmd[2])) {
    if (*d < 1 || *d > cfg::PCMaxDuration) fuzz::Fail("a capture duration out of range: " + cmd[2]);
    std::string digits = cmd[2];
    if (digits.starts_with('+')) digits.erase(0, 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) fuzz::Fail("a duration not a number: " + digits);
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits != std::to_string(*d)) fuzz::Fail("a capture duration read wrong: " + cmd[2]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = nlohmann::json::parse(fuzz::Text(data, size), nullptr, false);
  if (json.is_discarded()) return 0;
  if (auto cmd = cfg::parseCommandString(json)) checkAcceptedCommand(json, *cmd);

  // The capture check on its own, also with words the parse refuses: what
  // it passes must pass as tcpdump will read it, word by word.
  if (!json.is_object() || !json.contains("cmd") || !json["cmd"].is_array()) return 0;
  std::vector<std::string> words;
  for (const auto& w : json["cmd"]) {
    if (!w.is_string()) return 0;
    words.push_back(w.get<std::string>());
  }
  if (words.size() < 3) return 0;
  const std::vector<std::string> extra(words.begin() + 3, words.end());
  if (!cfg::checkCaptureArgs(extra)) return 0;
  const auto seen = asExecSees(extra);
  if (!cfg::checkCaptureArgs(seen)) fuzz::Fail("tcpdump would read arguments the check refuses");
  checkAcceptedCaptureArgs(seen);
  return 0;
}
