// The data of the manager's remote command requests: the command words, and
// a packet capture's extra tcpdump arguments, which must never let it read,
// write or run another file.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cfg/packetCaptureHandlers.h"
#include "cfg/remoteCommands.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = nlohmann::json::parse(fuzz::Text(data, size), nullptr, false);
  if (json.is_discarded()) return 0;
  auto cmd = cfg::parseCommandString(json);
  if (!cmd) return 0;
  const auto& list = json["cmd"];
  if (list.size() != cmd->size()) fuzz::Fail("words lost or added");
  for (std::size_t i = 0; i < cmd->size(); ++i)
    if (list[i].get<std::string>() != (*cmd)[i]) fuzz::Fail("a word changed");
  (void)cfg::commandType(cmd->front());
  (void)cfg::hasOwnLimit(*cmd);
  if (cmd->size() < 3) return 0;
  const std::vector<std::string> extra(cmd->begin() + 3, cmd->end());
  if (!cfg::checkCaptureArgs(extra)) return 0;
  // What was accepted: no long option and no option word that writes,
  // reads or runs, unless it is the value of the option before it.
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const std::string& a = extra[i];
    const bool valueOfPrevious = i > 0 && extra[i - 1].size() >= 2 && extra[i - 1][0] == '-' &&
                                 std::string_view("BciMsTy").find(extra[i - 1].back()) != std::string_view::npos;
    if (valueOfPrevious) continue;
    if (a.starts_with("--")) fuzz::Fail("a long option passed: " + a);
    if (a.size() >= 2 && a[0] == '-' && std::string_view("wrzZFVCGWEm").find(a[1]) != std::string_view::npos)
      fuzz::Fail("an option reaching another file passed: " + a);
  }
  return 0;
}
