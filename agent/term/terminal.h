#pragma once
// A program on a new pseudo-terminal: it runs as a session leader with the
// terminal as its controlling terminal and standard input, output and error.
// We hold the controlling (master) side.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace term {

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Ends the program (Terminate) and then closes our side; "invalid
  // argument" when it is already closed.
  virtual utils::Status Close() = 0;
  // Up to `size` bytes of output; an error once the terminal has hung up
  // (every program holding it ended) or was closed.
  virtual utils::Expected<size_t> Read(char* buffer, size_t size) = 0;
  virtual utils::Status SetSize(uint16_t columns, uint16_t rows) = 0;
  // Waits for the program to end (any number of callers).
  virtual utils::Status Wait() = 0;
  virtual utils::Expected<size_t> Write(std::string_view bytes) = 0;
  // Kills every process of the program's session (its process group and any
  // job a shell moved elsewhere) and reaps the program.  Our side stays open
  // so output already written can still be read.
  virtual void Terminate() = 0;
  virtual int Pid() const = 0;
};

// Starts `argv` (argv[0] a path) with exactly `env` as its environment on a
// terminal of `rows` × `columns`.  A program that cannot be executed is an
// error ("fork/exec <path>: <reason>").
utils::Expected<std::unique_ptr<Terminal>> NewTerminal(const std::vector<std::string>& argv,
                                                       const std::vector<std::string>& env, uint16_t rows,
                                                       uint16_t columns);

// The session id of a process, or -1 (also for a process that ended while
// it was being read). Terminate uses it to find a login's jobs.
int SessionOf(int pid);

}  // namespace term
