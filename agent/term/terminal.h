#pragma once
// A program on a new pseudo-terminal: it runs as a session leader with the
// terminal as its controlling terminal and standard input, output and error.
// We hold the controlling (master) side.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace term {

// How long a program may take to end after the hang-up before it is killed.
inline constexpr std::chrono::milliseconds kHangupGrace{2000};

class Terminal {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Terminal() = default;
  // Hangs the terminal up as sshd does at a disconnect: closing our side
  // makes the kernel send SIGHUP to the program (the session leader) and to
  // the foreground process group; a shell passes it on to its jobs, and jobs
  // that ignore it (nohup, disown) live on.  The program itself is killed
  // if it has not ended within the grace, and is reaped.  "invalid
  // argument" when already closed.
  virtual utils::Status Close() = 0;
  // Up to `size` bytes of output; an error once the terminal has hung up
  // (every program holding it ended) or was closed.
  virtual utils::Expected<size_t> Read(char* buffer, size_t size) = 0;
  virtual utils::Status SetSize(uint16_t columns, uint16_t rows) = 0;
  // Waits for the program to end (any number of callers).
  virtual utils::Status Wait() = 0;
  // All of `bytes`, or an error; "i/o timeout" once `deadline` passed while
  // the terminal took no more (a program that reads no input).
  virtual utils::Expected<size_t> Write(std::string_view bytes,
                                        Clock::time_point deadline = Clock::time_point::max()) = 0;
  virtual int Pid() const = 0;
};

// Starts `argv` (argv[0] a path) with exactly `env` as its environment on a
// terminal of `rows` × `columns`.  A program that cannot be executed is an
// error ("fork/exec <path>: <reason>").
utils::Expected<std::unique_ptr<Terminal>> NewTerminal(const std::vector<std::string>& argv,
                                                       const std::vector<std::string>& env, uint16_t rows,
                                                       uint16_t columns,
                                                       std::chrono::milliseconds hangupGrace = kHangupGrace);

}  // namespace term
