#include "sys/netTool.h"

#include <unistd.h>

#include <cstdlib>

#include "utils/devpath.h"
#include "utils/process.h"

namespace sys {

utils::Expected<std::string> RunNetTool(const std::string& name, const std::vector<std::string>& arguments) {
  std::string program = utils::DevicePath("/sbin/" + name);
  if (::access(program.c_str(), F_OK) != 0) program = name;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // LANG=C comes first and the agent's own environment after it, so an
  // inherited LANG wins.
  std::vector<std::string> env;
  if (std::getenv("LANG") == nullptr) env.emplace_back("LANG=C");
  return utils::Run(argv, env);
}

}  // namespace sys
