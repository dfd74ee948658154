/*
 * Builds a throwaway device tree under /tmp and points DEVICE_ROOT and PATH into it, once, when
 * AgentEnv is first called; that call must come before code that reads either variable.
 */
#include "fuzz/agent_env.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "syslogger/syslogger.h"

namespace fuzz {
namespace {

struct Environment {
  std::string root;
  Environment() {
    char dir[] = "/tmp/agent-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    root = dir;
    ::setenv("DEVICE_ROOT", root.c_str(), 1);
    const std::string bin = root + "/fakebin";
    // Parents come before children, as mkdir makes one level at a time.
    for (const std::string& d : {bin, root + "/vlmr", root + "/vlmr/bin"}) ::mkdir(d.c_str(), 0755);
    // PATH is replaced, not extended, so a bare tool name finds only these stubs, which exit 0.
    for (const char* tool : {"env", "date"}) {
      const std::string path = bin + "/" + tool;
      std::ofstream(path) << "#!/bin/sh\nexit 0\n";
      ::chmod(path.c_str(), 0755);
    }
    ::setenv("PATH", bin.c_str(), 1);
    auto logger = std::make_unique<syslogger::LineLogger>();
    logger->out = std::fopen("/dev/null", "w");
    syslogger::InitLogger("fuzz", std::move(logger), false);
  }
  ~Environment() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

}  // namespace

const std::string& AgentEnv() {
  static const Environment env;
  return env.root;
}

}  // namespace fuzz
