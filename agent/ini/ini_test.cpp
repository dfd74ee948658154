#include "ini/ini.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("initest" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "agent.ini").string();
  }
  void TearDown() override {
    ini::ResetForTest();
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& text) {
    std::ofstream f(path_, std::ios::trunc);
    f << text;
  }
  std::filesystem::path dir_;
  std::string path_;
  // What the callbacks touch lives as long as the fixture: the watch task may
  // run them again after the test body ends, until TearDown stops it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

TEST_F(IniTest, LoadReadAndErrors) {
  auto missing = ini::NewIniFile(path_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Unable to load the file " + path_);

  Write("[Stats]\nStatsFrequency = oops\n[broken\n");
  EXPECT_FALSE(ini::NewIniFile(path_)) << "a syntax error is a failed load";

  Write("[Stats]\nStatsFrequency = 300\nEmpty =\n");
  auto f = ini::NewIniFile(path_);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->ReadKey("Stats", "StatsFrequency", "1"), "300");
  EXPECT_EQ((*f)->ReadKey("stats", "statsfrequency", "1"), "300");
  EXPECT_EQ((*f)->ReadKey("Stats", "Empty", "dflt"), "dflt");
  EXPECT_EQ((*f)->ReadKey("Other", "x", "dflt"), "dflt");
  EXPECT_EQ(ini::NewIniFile(path_)->get(), f->get()) << "one object per file name";
}

TEST_F(IniTest, ChangeReloadsThenRunsCallbacksInOrder) {
  Write("[Stats]\nStatsFrequency = 300");
  auto f = ini::NewIniFile(path_);
  ASSERT_TRUE(f);
  ini::IniFile* file = f->get();  // kept alive by the open-files table until TearDown
  file->Register([this, file] {
    std::lock_guard lk(mu_);
    seen_.push_back("a:" + file->ReadKey("Stats", "StatsFrequency", ""));
    cv_.notify_all();
  });
  file->Register([this] {
    std::lock_guard lk(mu_);
    seen_.push_back("b");
    cv_.notify_all();
  });
  // Truncating and writing are separate changes; each one re-loads the file
  // and runs the callbacks, so wait for the pass that sees the new value.
  Write("[Stats]\nStatsFrequency = 60");
  std::unique_lock lk(mu_);
  auto sawNewValue = [&] {
    auto it = std::find(seen_.begin(), seen_.end(), "a:60");
    return it != seen_.end() && it + 1 != seen_.end();
  };
  ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(30), sawNewValue));
  for (size_t i = 0; i < seen_.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_TRUE(seen_[i].starts_with("a:")) << "callbacks run in registration order: " << seen_[i];
    } else {
      EXPECT_EQ(seen_[i], "b");
    }
  }
}

}  // namespace
