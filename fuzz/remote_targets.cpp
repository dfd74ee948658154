// Fuzz entries for the GPS receiver's sentences and the manager's remote
// commands.
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cfg/packetCaptureHandlers.h"
#include "cfg/remoteCommands.h"
#include "fuzz/driver.h"
#include "gps/nmea.h"

namespace {

using fuzz::Fail;
using fuzz::Register;
using fuzz::Target;

void Sentence(std::string_view line) {
  auto s = gps::parseSentence(line);
  if (!s) return;
  const bool any = s->fix || s->time || s->date;
  // Only GGA and RMC sentences of the GP talker yield anything, and a GGA
  // yields a fix with its time, an RMC a time with its date.
  if (any && !line.starts_with("$GP")) Fail("a part from a line that is not a $GP sentence");
  if (s->fix && !(s->time && !s->date && s->type == "GGA")) Fail("a fix without its time");
  if (s->date && !(s->time && !s->fix && s->type == "RMC")) Fail("a date without its time");
  if (s->date && (s->date->Year < 1901 || s->date->Year > 2099)) Fail("a year outside two digits");
}

const bool kNmea = Register(Target{
    "nmea",
    {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
     "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A",
     "$GPGGA,123519,4807.038,S,01131.000,W,2,08,15.0,545.4,M,46.9,M,,\r", "$GNGGA,1,2,3", "$GPRMC,123519,V,,,,,,,,,"},
    {"$GP", "GGA", "RMC", ",", "*", "\r", "N", "S", "E", "W", "A", "V", "-", "+", ".", "e", "inf", "nan", "1e400",
     "99999999999999999999", "0x1p3"},
    512,
    Sentence});

// Manager request data: a JSON text.
void RemoteCommand(std::string_view text) {
  auto data = nlohmann::json::parse(text, nullptr, false);
  if (data.is_discarded()) return;
  auto cmd = cfg::parseCommandString(data);
  if (!cmd) return;
  const auto& list = data["cmd"];
  if (list.size() != cmd->size()) Fail("words lost or added");
  for (size_t i = 0; i < cmd->size(); ++i)
    if (list[i].get<std::string>() != (*cmd)[i]) Fail("a word changed");
  (void)cfg::commandType(cmd->front());
  (void)cfg::hasOwnLimit(*cmd);
  if (cmd->size() < 3) return;
  const std::vector<std::string> extra(cmd->begin() + 3, cmd->end());
  if (!cfg::checkCaptureArgs(extra)) return;
  // What was accepted: no long option and no option word that writes,
  // reads or runs, unless it is the value of the option before it.
  for (size_t i = 0; i < extra.size(); ++i) {
    const std::string& a = extra[i];
    const bool valueOfPrevious = i > 0 && extra[i - 1].size() >= 2 && extra[i - 1][0] == '-' &&
                                 std::string_view("BciMsTy").find(extra[i - 1].back()) != std::string_view::npos;
    if (valueOfPrevious) continue;
    if (a.starts_with("--")) Fail("a long option passed: " + a);
    if (a.size() >= 2 && a[0] == '-' && std::string_view("wrzZFVCGWEm").find(a[1]) != std::string_view::npos)
      Fail("an option reaching another file passed: " + a);
  }
}

const bool kRemoteCommand = Register(Target{
    "remote_command",
    {R"({"cmd":["ping","-c","1","127.0.0.1"]})", R"({"cmd":["tcpdump","eth0","60","-nn","port","80"],"seqId":4})",
     R"({"cmd":["tcpdump","eth0","60","-s","-w","x"]})", R"({"cmd":["ls"]})", R"({"cmd":"ping"})"},
    {"\"-w\"", "\"-nw\"", "\"--\"", "\"-s\"", "\"-c\"", "\"-i\"", "\"tcpdump\"", "\"ping\"", ",", "[", "]", "\"", "-z",
     "-Z", "-r", "1", "null"},
    2048,
    RemoteCommand});

}  // namespace
