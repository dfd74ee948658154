#pragma once
// Gives freed heap back to the system once the agent goes quiet after work.
//
// A burst of requests, a file stream or a terminal session leaves the heap
// larger than the live data (glibc keeps freed memory for later), several
// hundred KiB on a router with a few MiB to spare.  Whoever finishes a piece
// of work calls WorkDone(); when no more work ends for the quiet period, a
// short task trims the heap once and ends.  Nothing runs while the agent is
// idle: no task, no timer.

#include <chrono>

namespace utils {

// How long after the last piece of work the heap is trimmed.
inline constexpr std::chrono::milliseconds kTrimQuiet{3000};

void WorkDone();

// Trims done since start, and those that gave memory back (for tests).
int IdleTrims();
int IdleTrimsThatGaveBack();

// For tests: the quiet period (default kTrimQuiet).
void SetTrimQuietForTesting(std::chrono::milliseconds quiet);

}  // namespace utils
