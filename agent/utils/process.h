#pragma once
// Running device programs directly (no shell): argv[0] is the program, a
// path or a bare name looked up in PATH; the child gets the agent's
// environment plus any extra NAME=value entries, and no descriptors of ours
// beyond its standard input, output and error.
//
// Every child ends with the agent, however the agent ends: it gets a death
// signal from the kernel (SIGKILL, when the agent dies), and EndChildren
// ends the ones still running when the agent stops on a signal.  A capture
// or a shell left behind would go on filling the flash or holding the one
// capture slot.  Children are also the first the kernel's OOM killer picks.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace utils {

class Process {
 public:
  struct Options {
    bool pipeStdin = false;   // else /dev/null
    bool pipeStdout = false;  // else /dev/null
    std::vector<std::string> env;  // extra "NAME=value" entries, replacing inherited ones
    // The child leads a process group of its own, so that Kill also ends
    // what it started (a wrapper script's program, a sleep).
    bool ownProcessGroup = false;
    // The child is meant to outlive the agent (the reboot script, which
    // stops the agent on its way): no death signal, not ended by
    // EndChildren, a session of its own, the agent's OOM score.
    bool survivesAgent = false;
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

  // Feeds `input` to the child's standard input as it reads (then closes
  // it; the first failed write also closes it) while reading its standard
  // output to the end, until `deadline`.  Past it: the error "timed out".
  Expected<std::string> Communicate(std::string_view input, std::chrono::steady_clock::time_point deadline);

  // Wait until `deadline`; past it the error is "timed out" and the child
  // is left as it is.
  Status WaitUntil(std::chrono::steady_clock::time_point deadline);

  // Ends the child at once (with its process group when it leads one).
  void Kill();
  // Sends `sig` to the child (with its process group when it leads one),
  // for an end it may tidy up after; nothing once it has been reaped.
  void Signal(int sig);

  pid_t Pid() const { return pid_; }

 private:
  Process() = default;
  void CloseFds();

  Status Reaped(int status);

  pid_t pid_ = -1;
  bool group_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
};

// A word with a NUL byte would reach a child cut short at it, so a checked
// option or path could turn into another one: every program started refuses
// such an argument or environment entry ("fork/exec <program>: NUL byte in
// argument N") instead of running.
Status RefuseNul(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Runs a program to its end and gives its standard output whole.  A start
// failure or a non-zero exit is the error.
Expected<std::string> Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// A program run within a time limit: its output so far and how it ended.
struct LimitedRun {
  std::string output;
  Status status;  // a start or read failure, "exit status N", "signal: ...", or "no end within N ms"
};
// Runs a program fed with `input` (its standard input is /dev/null without
// one) and gives its standard output.  Past `limit` the program and its
// process group are killed: a hung program never holds up the caller.
LimitedRun RunFor(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                  const std::string* input = nullptr);

// ---- Children of the agent

// The OOM score adjustment of every child (a capture, a download, a shell's
// commands: what grows under memory pressure, and what can be started
// again), beside the agent's own lower one (main).
inline constexpr int kChildOomScoreAdj = 500;
// Sent by the kernel to a child once the agent is gone.  SIGKILL: an
// interactive shell ignores SIGTERM, and nobody is left to follow up.
inline constexpr int kChildDeathSignal = SIGKILL;

struct ChildOptions {
  // The child leads a process group of its own; EndChildren signals the group.
  bool ownProcessGroup = false;
  // What EndChildren sends first (SIGHUP for a terminal's shell: a hang-up).
  int endSignal = SIGTERM;
  bool survivesAgent = false;  // as Process::Options::survivesAgent
};

// Starts a child of the agent for programs that need steps of their own
// before exec (a terminal's login shell).  The fork happens on one
// long-lived task of the agent, because the kernel sends the death signal
// when the *thread* that forked ends, and requests run on short-lived
// tasks.  In the child (async-signal-safe calls only): every signal back to
// its default action, the death signal (a child whose agent died before
// that exits at once), the OOM score, the process group, an empty signal
// mask; then `inChild(report)` runs, which must keep descriptor `report`
// open (close-on-exec) and exec, or return the errno to report.  Gives the
// child's pid, or the errno of the fork or of what inChild returned (the
// child is reaped then).  While no such task can be had (short of threads),
// the fork happens on the caller's task, without the death signal.
std::expected<pid_t, int> StartChild(const std::function<int(int report)>& inChild, const ChildOptions& options);

// Closes every descriptor from 3 up but `keep` (async-signal-safe).
void CloseDescriptorsFrom3(int keep);

// waitpid(pid, status, flags) for a child of StartChild or Process: the
// reaping happens under the lock EndChildren signals under, so a pid the
// agent signals is always still its child's.
pid_t ReapChild(pid_t pid, int* status, int flags);

// A run of programs that must not be cut part way by the agent's stop: a
// configuration write stages settings with one run of the tool and saves
// them with the next, and settings left staged would be saved by the next
// write of anyone, a write that failed then taking effect later.  While a
// hold is kept, EndChildren waits for its end (up to kUncutLimit) before it
// signals anyone; once the agent is stopping no hold begins.
inline constexpr std::chrono::seconds kUncutLimit{5};
class UncutRun {
 public:
  // Fails with "the agent is stopping" once EndChildren has begun.
  static Expected<UncutRun> Begin();
  UncutRun(UncutRun&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  UncutRun& operator=(UncutRun&&) = delete;
  UncutRun(const UncutRun&) = delete;
  ~UncutRun();

 private:
  UncutRun() : held_(true) {}
  bool held_;
};

// Ends every child of the agent still running (those that survive the
// agent aside) and lets no new one start: once the uncut runs have ended
// (or kUncutLimit passed), the first signal of each (to its group, for a
// group leader), and SIGKILL to those left after `grace`; then waits up to
// a second for them.  For the agent's own end.
void EndChildren(std::chrono::milliseconds grace);

// Writes the calling process's OOM score adjustment (-1000 to 1000).
Status SetOwnOomScoreAdj(int adj);

}  // namespace utils
