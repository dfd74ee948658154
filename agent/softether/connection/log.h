#pragma once
// The leveled log of the bridge administration client.  The library does not
// choose a logger: the program routes these calls where it wants them
// (SetLogSink); until then they are dropped.
#include <source_location>
#include <string>

#include "utils/format.h"

namespace connection {

enum LogLevel { logError = 3, logWarning = 4, logInfo = 6, logDebug = 7 };

using LogSink = void (*)(int severity, const std::source_location& loc, std::string message);

void SetLogSink(LogSink sink);
void LogTo(int severity, const std::source_location& loc, std::string message);

// A format text with the place it was written, as the logger wants it.
struct LogSite {
  std::string_view text;
  std::source_location loc;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  LogSite(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
};

template <class... A> void Debugf(const LogSite& f, const A&... a) { LogTo(logDebug, f.loc, utils::Sprintf(f.text, a...)); }
template <class... A> void Infof(const LogSite& f, const A&... a) { LogTo(logInfo, f.loc, utils::Sprintf(f.text, a...)); }
template <class... A> void Warningf(const LogSite& f, const A&... a) { LogTo(logWarning, f.loc, utils::Sprintf(f.text, a...)); }
template <class... A> void Errorf(const LogSite& f, const A&... a) { LogTo(logError, f.loc, utils::Sprintf(f.text, a...)); }

}  // namespace connection
