#pragma once
// Running device programs directly (no shell): argv[0] is the program, a
// path or a bare name looked up in PATH; the child gets the agent's
// environment plus any extra NAME=value entries, and no descriptors of ours
// beyond its standard input, output and error.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "utils/error.h"

namespace utils {

class Process {
 public:
  struct Options {
    bool pipeStdin = false;   // else /dev/null
    bool pipeStdout = false;  // else /dev/null
    std::vector<std::string> env;  // extra "NAME=value" entries, replacing inherited ones
  };

  // Starts the program.  Fails with "fork/exec <program>: <reason>".
  static Expected<Process> Start(const std::vector<std::string>& argv, const Options& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Closes our pipe ends and reaps the child if Wait was not called.
  ~Process();

  // Writes all of `data` to the child's standard input.  A child that has
  // closed its input gives an error ("write |1: broken pipe"), never SIGPIPE.
  Status WriteStdin(std::string_view data);
  void CloseStdin();

  // Reads the child's standard output to its end.
  Expected<std::string> ReadStdout();
  // Reads what the child's standard output has next into `buf`, waiting for
  // some; 0 at its end.
  Expected<std::size_t> ReadStdoutSome(std::span<char> buf);

  // Waits for the child to end; a non-zero exit gives "exit status N", death
  // by a signal "signal: <name>".
  Status Wait();

  pid_t Pid() const { return pid_; }

 private:
  Process() = default;
  void CloseFds();

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// Runs a program to its end and gives its standard output whole.  A start
// failure or a non-zero exit is the error.
Expected<std::string> Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

}  // namespace utils
