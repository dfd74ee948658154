#include "softether/connection/log.h"

#include <atomic>

namespace connection {
namespace {
std::atomic<LogSink> sink{nullptr};
}

void SetLogSink(LogSink s) { sink.store(s); }

void LogTo(int severity, const std::source_location& loc, std::string message) {
  if (auto s = sink.load()) s(severity, loc, std::move(message));
}

}  // namespace connection
