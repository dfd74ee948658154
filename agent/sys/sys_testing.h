#pragma once
// Test helpers for the sys package: a temporary DEVICE_ROOT with small
// shell-script programs, and a captured log.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "syslogger/testing.h"

namespace sys::testing {

namespace fs = std::filesystem;

inline void WriteFile(const fs::path& p, const std::string& content, fs::perms perms = fs::perms::owner_read |
                                                                                     fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(p, perms);
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary device tree set as DEVICE_ROOT, a bin/ folder put first on
// PATH, and the log captured in memory.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/systest.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "bin");
    ::setenv("DEVICE_ROOT", root_.c_str(), 1);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    log_.emplace();
  }

  void TearDown() override {
    log_.reset();
    ::unsetenv("DEVICE_ROOT");
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(root_);
  }

  // Host path of a device path.
  fs::path Dev(const std::string& devicePath) const { return root_.string() + devicePath; }

  // Installs a /bin/sh script at a device path (or, for a bare name, on PATH).
  fs::path Script(const std::string& where, const std::string& body) {
    const fs::path p = where.starts_with("/") ? Dev(where) : root_ / "bin" / where;
    WriteFile(p, "#!/bin/sh\n" + body, fs::perms::owner_all);
    return p;
  }

  std::string Log() const { return log_->Text(); }

  fs::path root_;
  std::string oldPath_;
  std::optional<syslogger::testing::CapturedLog> log_;
};

}  // namespace sys::testing
