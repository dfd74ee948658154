#pragma once
// Tasks on stacks the agent maps itself, given back when the task ends.
//
// glibc keeps the stack of every ended thread for the next one, and the top
// of each (the thread's descriptor, its static TLS and the 16 KiB below them)
// stays resident: the terminal, stream, session and request tasks of a busy
// minute left a dozen of them, a few hundred KiB, for the rest of the
// program.  A joined task's stack is unmapped by the join; the stack of a
// task nobody joins (detached) is unmapped when the next task starts or when
// the agent goes quiet (ReleaseEndedTasks, called by the idle trim).

#include <pthread.h>

#include <functional>
#include <string>

#include "utils/error.h"

namespace utils {

// A thread with the default task stack size (SetTaskStackSize) on a stack of
// its own mapping, named `name`.  Like std::thread, it must be joined or
// detached before it is destroyed.
class StackThread {
 public:
  StackThread() = default;
  // Fails, with the pthread error number, when no stack or thread can be had.
  static std::expected<StackThread, int> Start(std::string name, std::move_only_function<void()> fn);

  StackThread(StackThread&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
  StackThread& operator=(StackThread&& o) noexcept;
  ~StackThread();

  bool Joinable() const { return t_ != nullptr; }
  // Waits for the end and unmaps the stack.
  void Join();
  void Detach();
  pthread_t Native() const;

  struct Block;  // the task's stack and state, shared with the task

 private:
  explicit StackThread(Block* t) : t_(t) {}
  Block* t_ = nullptr;
};

// Starts `fn` on a detached task named `name`.  Fails, with the reason, when
// no stack or thread can be had.
Status StartShortTask(std::string name, std::move_only_function<void()> fn);

// Unmaps the stacks of the detached tasks that have ended.
void ReleaseEndedTasks();

// Tasks started whose stacks are not yet unmapped (running, or ended and not
// yet joined or released).
int TasksHeld();

}  // namespace utils
