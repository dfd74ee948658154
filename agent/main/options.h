#pragma once
// The agent's command line: sixteen options, each with an environment
// fallback.  Syntax as the agent has always taken it: "--name value",
// "--name=value", a lone boolean means true; one dash works too.
#include <cstdint>
#include <string>
#include <vector>

#include "utils/error.h"

namespace agentmain {

struct Options {
  std::string sn, db, url, cert;
  double latitude = 0, longitude = 0;
  std::string tenant;
  std::string api = "unix:///var/run/agent.sock";
  bool insecure = false;
  std::string ini = "/opt/velmora/agent/bin/agent_config_test.ini";
  bool version = false;
  std::string tunnelInterfacePort = "eth0";
  bool logstdout = false;
  bool noTunnel = false;
  bool gps = false;
  int64_t wsTimeout = 30;
};

// What parsing decided.
struct ParseResult {
  enum Kind { kOk, kHelp, kError } kind = kOk;
  std::string error;  // for kError: the message printed before the summary
};

// Reads the environment fallbacks (through `getenv`) into `o`, then the
// command line over them.
ParseResult ParseOptions(const std::vector<std::string>& args, Options& o, char* (*getenv)(const char*));

// The options summary (printed on standard error), with the defaults in
// force after the environment was read.
std::string Usage(const std::string& program, const Options& defaults);

}  // namespace agentmain
