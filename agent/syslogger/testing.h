#pragma once
// Test support: the log captured in an append-only file and read back by
// path, so tasks may keep logging while a test reads what was written.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "syslogger/syslogger.h"

namespace syslogger::testing {

class CapturedLog {
 public:
  // Installs a plain line logger (no prefix, no date) writing to the file.
  CapturedLog() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "agentlog.XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    path_ = tmpl;
    file_ = fd < 0 ? nullptr : ::fdopen(fd, "a");
    ResetForTest();
    InitLogger("test", std::make_unique<LineLogger>(LineLogger{"", false, file_ ? file_ : stderr}), false);
  }
  ~CapturedLog() {
    ResetForTest();
    if (file_) std::fclose(file_);
    std::filesystem::remove(path_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Everything logged so far.
  std::string Text() const {
    if (file_) std::fflush(file_);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The messages logged so far, one per line, without their "file:line: " prefix.
  std::vector<std::string> Messages() const {
    std::istringstream in(Text());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      auto pos = line.find(": ");
      out.push_back(pos == std::string::npos ? line : line.substr(pos + 2));
    }
    return out;
  }

 private:
  std::string path_;
  FILE* file_ = nullptr;
};

}  // namespace syslogger::testing
