#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "ini/ini.h"
#include "main/startup.h"
#include "syslogger/testing.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefault = "[Stats]\nStatsFrequency = 300";

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/settings.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = (dir_ / "agent.ini").string();
  }
  void TearDown() override {
    ini::ResetForTest();
    fs::remove_all(dir_);
  }
  // What the file holds, or nothing when there is none.
  std::optional<std::string> Content() const {
    if (!fs::exists(path_)) return std::nullopt;
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    return names;
  }
  void Prepare(const std::optional<std::string>& content) {
    ini::ResetForTest();
    fs::remove(path_);
    if (content) std::ofstream(path_, std::ios::binary) << *content;
  }

  fs::path dir_;
  std::string path_;
  syslogger::testing::CapturedLog log_;
};

// An empty file is what a write on a full disk leaves; it is no settings
// file and is written again, as a missing or broken one is.
TEST_F(SettingsFile, MissingEmptyOrBrokenFileWrittenAgain) {
  for (const std::optional<std::string>& before :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("[Stats\nx = 1\n")}) {
    Prepare(before);
    auto f = agentmain::readIniFile(path_);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(Content(), kDefault) << before.value_or("(none)");
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, static_cast<fs::perms>(0666));
    EXPECT_EQ(Names(), std::set<std::string>{"agent.ini"});
    EXPECT_EQ((*f)->ReadKey("Stats", "StatsFrequency", ""), "300");
  }
  EXPECT_NE(log_.Text().find("INI file not found - adding default file: Unable to load the file " + path_),
            std::string::npos);
}

// A write that fails for want of room (here: a file size limit) leaves the
// file as it was, never empty or cut short, and no temporary; the agent
// then runs on the default settings.  (The limit holds the captured log
// back too.)
TEST_F(SettingsFile, FailedWriteLeavesTheFileAsItWas) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  for (const rlim_t limit : {rlim_t(0), rlim_t(5)}) {
    for (const std::optional<std::string>& before :
         {std::optional<std::string>(), std::optional<std::string>("[Stats\nx = 1\n")}) {
      Prepare(before);
      rlimit saved{};
      ::getrlimit(RLIMIT_FSIZE, &saved);
      rlimit small = saved;
      small.rlim_cur = limit;
      ::setrlimit(RLIMIT_FSIZE, &small);
      auto f = agentmain::readIniFile(path_);
      ::setrlimit(RLIMIT_FSIZE, &saved);
      const std::string what = "limit " + std::to_string(limit) + ", before: " + before.value_or("(none)");
      EXPECT_EQ(Content(), before) << what;
      EXPECT_EQ(Names(), before ? std::set<std::string>{"agent.ini"} : std::set<std::string>{}) << what;
      ASSERT_TRUE(f) << what << ": " << f.error().message;
      EXPECT_EQ((*f)->ReadKey("Stats", "StatsFrequency", ""), "300") << what;
    }
  }
  ::sigaction(SIGXFSZ, &old, nullptr);
}

}  // namespace
