#pragma once
// The agent's one logger: records go to the local system log (facility
// syslog, tag set by InitLogger) or, when asked, to standard output.  Each
// message is prefixed with the caller's source file base name and line.
#include <concepts>
#include <cstdio>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/format.h"

namespace syslogger {

enum Severity { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// A line logger on a stdio stream: each record is the prefix, the optional
// date and time, the caller's "file:line: " and the message.
struct LineLogger {
  std::string prefix;
  bool withDateTime = false;
  FILE* out = stdout;
};

// Sets up logging once, before other tasks start.  With `logger` given all
// records go to it; otherwise the system log is opened (three attempts, one
// second apart) and standard output is the fallback.  `splitLogLines` cuts
// long messages into 200-byte records.
void InitLogger(const std::string& moduleName, std::unique_ptr<LineLogger> logger, bool splitLogLines);

// Drops the logger state; for tests.
void ResetForTest();

// A format text together with the place it was written.
struct Site {
  std::string_view text;
  std::source_location loc;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Site(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
};

// The first argument of a plain-form call, with the place it was written.
struct First {
  utils::FmtArg arg;
  std::source_location loc;
  template <class T>
  First(const T& v, std::source_location l = std::source_location::current()) : arg(v), loc(l) {}
};

// Delivers one finished message.
void Emit(int severity, const std::source_location& loc, std::string message);

template <class... A>
void Log(int severity, const First& first, const A&... rest) {
  const utils::FmtArg list[] = {first.arg, utils::FmtArg(rest)...};
  Emit(severity, first.loc, utils::Vsprint(list));
}

template <class... A>
void Logf(int severity, const Site& f, const A&... args) {
  Emit(severity, f.loc, utils::Sprintf(f.text, args...));
}

template <class... A> void Error(const First& f, const A&... a) { Log(kError, f, a...); }
template <class... A> void Warning(const First& f, const A&... a) { Log(kWarning, f, a...); }
template <class... A> void Notice(const First& f, const A&... a) { Log(kNotice, f, a...); }
template <class... A> void Info(const First& f, const A&... a) { Log(kInfo, f, a...); }
template <class... A> void Debug(const First& f, const A&... a) { Log(kDebug, f, a...); }

template <class... A> void Errorf(const Site& f, const A&... a) { Logf(kError, f, a...); }
template <class... A> void Warningf(const Site& f, const A&... a) { Logf(kWarning, f, a...); }
template <class... A> void Noticef(const Site& f, const A&... a) { Logf(kNotice, f, a...); }
template <class... A> void Infof(const Site& f, const A&... a) { Logf(kInfo, f, a...); }
template <class... A> void Debugf(const Site& f, const A&... a) { Logf(kDebug, f, a...); }

// For utils::StartWhenPossible: a task the agent needs cannot be started yet.
inline void TaskStartFailed(const utils::Error& e) { Error("Failed to start a task: ", e.String(), "; trying again"); }

// The process-wide default logger (used by library glue): with the system
// log open its lines arrive there at notice severity, decorated with date,
// time and "file:line: "; otherwise they go undecorated to standard error.
void DefaultLog(const std::source_location& loc, std::string message);

template <class... A>
void Printf(const Site& f, const A&... a) {
  DefaultLog(f.loc, utils::Sprintf(f.text, a...));
}

}  // namespace syslogger
