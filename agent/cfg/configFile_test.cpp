#include "cfg/configFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "syslogger/testing.h"

namespace cfg {

void PrintTo(FileEventType e, std::ostream* os) { *os << String(e); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in for the device's configuration tool: records each call, prints
// the canned dumps, keeps what setmany* read, and exits with the status
// given in state/<sub-command>.rc.  With state/<sub-command>.after it first
// waits (10 s at most, then exit status 9) until the call named there has
// been made.
constexpr const char* kFakeTool = R"sh(#!/bin/sh
S="$DEVICE_ROOT/state"
echo "$*" >> "$S/calls"
if [ -f "$S/$1.after" ]; then
  n=0
  until grep -qx "$(cat "$S/$1.after")" "$S/calls"; do
    n=$((n + 1)); [ $n -gt 1000 ] && exit 9
    sleep 0.01
  done
fi
rc=$(cat "$S/$1.rc" 2>/dev/null || echo 0)
case "$1" in
  dump|dumpprivate) cat "$S/$1.out" 2>/dev/null ;;
  setmany|setmanyprivate) cat > "$S/$1.in" ;;
esac
exit "$rc"
)sh";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

void AppendFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << content;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cfgtest.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("DEVICE_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ / "vlmr/bin");
    fs::create_directories(root_ / "state");
    fs::create_directories(root_ / "etc");
    WriteFile(root_ / "vlmr/bin/cfgModify", kFakeTool);
    fs::permissions(root_ / "vlmr/bin/cfgModify", fs::perms::owner_all);
    db_ = root_ / "etc/settings.cfg";
    WriteFile(db_, "");
    WriteFile(root_ / "etc/private.cfg", "");
    log_.emplace();
  }

  void TearDown() override {
    log_.reset();
    ::unsetenv("DEVICE_ROOT");
    fs::remove_all(root_);
  }

  std::shared_ptr<ConfigFile> Open() {
    auto file = NewConfigFile(db_.string());
    EXPECT_TRUE(file.has_value()) << file.error().message;
    return file.value_or(nullptr);
  }

  void State(const std::string& name, const std::string& content) { WriteFile(root_ / "state" / name, content); }
  std::string State(const std::string& name) { return ReadFile(root_ / "state" / name); }

  std::string Log() const { return log_->Text(); }

  fs::path root_;
  fs::path db_;
  std::optional<syslogger::testing::CapturedLog> log_;
};

TEST_F(ConfigFileTest, OpenNeedsBothFilesReadable) {
  auto ok = NewConfigFile(db_.string());
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE((*ok)->IsCloudConnectEnabled());
  (*ok)->SetCloudConnectStatus(true);
  EXPECT_TRUE((*ok)->IsCloudConnectEnabled());

  const std::string missing = (root_ / "etc/none.cfg").string();
  auto noFile = NewConfigFile(missing);
  ASSERT_FALSE(noFile.has_value());
  EXPECT_EQ(noFile.error().message, "Failed to read file " + missing);
  EXPECT_NE(Log().find("Unable to stat file " + missing + ": stat " + missing + ": no such file or directory"),
            std::string::npos);

  fs::remove(root_ / "etc/private.cfg");
  auto noPrivate = NewConfigFile(db_.string());
  ASSERT_FALSE(noPrivate.has_value());
  EXPECT_EQ(noPrivate.error().message, "Failed to read file " + (root_ / "etc/private.cfg").string());
}

TEST_F(ConfigFileTest, ReadMergesPrivateOverPublic) {
  State("dump.out", "web/port=80\nweb/pass=public\n\nlan/ip=10.0.0.1\n");
  State("dumpprivate.out", "web/pass=secret\nweb/uname=admin\nvpn/psk=k\n");
  auto store = Open();
  auto config = store->Read();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  const ConfigMap want = {{"web", {{"port", "80"}, {"pass", "secret"}, {"uname", "admin"}}},
                          {"lan", {{"ip", "10.0.0.1"}}},
                          {"vpn", {{"psk", "k"}}}};
  EXPECT_EQ(*config, want);
  const std::string calls = State("calls");
  EXPECT_TRUE(calls == "dump\ndumpprivate\n" || calls == "dumpprivate\ndump\n") << calls;
  EXPECT_NE(Log().find("Parsed data with 4 lines"), std::string::npos);
}

// Start-up waits for a read before its first dial: the two runs of the tool
// overlap instead of adding up.
TEST_F(ConfigFileTest, ReadRunsBothDumpsSideBySide) {
  State("dump.out", "lan/ip=10.0.0.1\n");
  State("dumpprivate.out", "web/pass=secret\n");
  State("dump.after", "dumpprivate");
  auto config = Open()->Read();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(*config, (ConfigMap{{"lan", {{"ip", "10.0.0.1"}}}, {"web", {{"pass", "secret"}}}}));
}

TEST_F(ConfigFileTest, ReadFailures) {
  auto store = Open();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> state;
    std::string error;
  };
  const Case cases[] = {
      {"dump fails", {{"dump.out", "a/b=c\n"}, {"dump.rc", "3"}}, "exit status 3"},
      {"private dump fails", {{"dumpprivate.rc", "1"}}, "exit status 1"},
      {"parse error wins over exit status",
       {{"dump.out", "a/b=c\nbroken\n"}, {"dump.rc", "2"}},
       "Expected '/': failed to parse line 2: broken"},
      {"bad private line", {{"dumpprivate.out", "x/y\n"}}, "Expected '=': Failed to parse line 1: x/y"},
  };
  for (const auto& c : cases) {
    for (const char* f : {"dump.out", "dump.rc", "dumpprivate.out", "dumpprivate.rc"}) fs::remove(root_ / "state" / f);
    for (const auto& [file, content] : c.state) State(file, content);
    auto config = store->Read();
    ASSERT_FALSE(config.has_value()) << c.name;
    EXPECT_EQ(config.error().message, c.error) << c.name;
  }
  fs::remove(root_ / "vlmr/bin/cfgModify");
  auto config = store->Read();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message,
            "fork/exec " + (root_ / "vlmr/bin/cfgModify").string() + ": no such file or directory");
}

TEST_F(ConfigFileTest, WriteSplitsAndSaves) {
  auto store = Open();
  const ConfigMap config = {{"web", {{"pass", "s3cret&<"}, {"uname", "admin"}, {"port", "8080"}}},
                            {"agent", {{"cloudmanaged", "true"}}}};
  ASSERT_TRUE(store->Write(config).has_value());
  EXPECT_EQ(State("setmany.in"), "agent/cloudmanaged=true\nweb/port=8080\n");
  EXPECT_EQ(State("setmanyprivate.in"), "web/pass=s3cret&<\nweb/uname=admin\n");
  const std::string calls = State("calls");
  EXPECT_TRUE(calls == "setmany\nsetmanyprivate\nwritetofile\n" || calls == "setmanyprivate\nsetmany\nwritetofile\n")
      << calls;
  const std::string log = Log();
  EXPECT_NE(log.find("Generating data from map (size=2)"), std::string::npos);
  EXPECT_NE(log.find("Generating line: web/uname=admin"), std::string::npos);
  EXPECT_NE(log.find("Generating line: web/pass=******"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST_F(ConfigFileTest, WriteFailures) {
  auto store = Open();
  const ConfigMap config = {{"a", {{"k", "v"}}}};
  struct Case {
    std::vector<std::pair<std::string, std::string>> rc;
    std::string error;
    bool saved;
  };
  const Case cases[] = {
      {{{"setmany.rc", "4"}, {"setmanyprivate.rc", "5"}}, "exit status 4", false},
      {{{"setmanyprivate.rc", "5"}}, "exit status 5", false},
      {{{"writetofile.rc", "6"}}, "exit status 6", true},
  };
  for (const auto& c : cases) {
    for (const char* f : {"setmany.rc", "setmanyprivate.rc", "writetofile.rc", "calls"}) fs::remove(root_ / "state" / f);
    for (const auto& [file, content] : c.rc) State(file, content);
    auto st = store->Write(config);
    ASSERT_FALSE(st.has_value()) << c.error;
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_EQ(State("calls").find("writetofile") != std::string::npos, c.saved) << c.error;
  }
}

// Records dispatched events and lets the test wait for them.
class Events {
 public:
  FileEventCallback Callback() {
    return [this](FileEventType e) {
      std::lock_guard lk(mu_);
      events_.push_back(e);
      times_.push_back(std::chrono::steady_clock::now());
      cv_.notify_all();
    };
  }
  // The events once at least n have arrived (bounded wait).
  std::vector<FileEventType> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::chrono::steady_clock::time_point Time(size_t i) {
    std::lock_guard lk(mu_);
    return times_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FileEventType> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

using E = FileEventType;

TEST_F(ConfigFileTest, BurstOfWritesGivesOneReportAfterAQuietSecond) {
  auto store = Open();
  Events events;
  store->AddEventHandler(events.Callback());
  store->StartWatch();
  // A file beside the settings files changes first: it must not count.
  WriteFile(root_ / "etc/other.cfg", "x");
  for (int i = 0; i < 9; ++i) AppendFile(db_, "a/k=" + std::to_string(i) + "\n");
  // Taken before the last write: the watch cannot see that write earlier,
  // however the two tasks are scheduled.
  const auto lastWrite = std::chrono::steady_clock::now();
  AppendFile(db_, "a/k=9\n");
  EXPECT_EQ(events.WaitFor(1), std::vector<E>{E::FileModified});
  EXPECT_GE(events.Time(0) - lastWrite, 1s);
  // Idle seconds dispatch nothing; the next change is reported on its own.
  AppendFile(root_ / "etc/private.cfg", "web/pass=x\n");
  EXPECT_EQ(events.WaitFor(2), (std::vector<E>{E::FileModified, E::FileModified}));
  store->StopWatch();
}

TEST_F(ConfigFileTest, KindsOfChange) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<E> want;
  };
  const fs::path priv = root_ / "etc/private.cfg";
  const Case cases[] = {
      {"replaced by rename",
       [&] {
         WriteFile(root_ / "etc/private.cfg.tmp", "web/pass=y\n");
         fs::rename(root_ / "etc/private.cfg.tmp", priv);
       },
       {E::FileModified, E::FileCreated}},
      {"attributes", [&] { fs::permissions(db_, fs::perms::owner_read | fs::perms::owner_write); }, {E::FileModified}},
      {"deleted", [&] { fs::remove(priv); }, {E::FileDeleted}},
      {"renamed away", [&] { fs::rename(db_, root_ / "etc/settings.old"); }, {E::FileRenamed}},
      {"created", [&] { WriteFile(db_, "a/b=c\n"); }, {E::FileModified, E::FileCreated}},
  };
  auto store = Open();
  Events events;
  store->AddEventHandler(events.Callback());
  store->StartWatch();
  // Each change is made after the previous report, so a report with too
  // many or too few events shows in the next case.
  size_t seen = 0;
  for (const auto& c : cases) {
    c.change();
    auto got = events.WaitFor(seen + c.want.size());
    ASSERT_GE(got.size(), seen + c.want.size()) << c.name;
    EXPECT_EQ(std::vector<E>(got.begin() + seen, got.begin() + seen + c.want.size()), c.want) << c.name;
    seen += c.want.size();
  }
  store->StopWatch();
}

TEST_F(ConfigFileTest, CallbacksMayRegisterAndStopTheWatch) {
  auto store = Open();
  Events first, added, stopped;
  bool once = false;
  auto record = first.Callback();
  auto markStopped = stopped.Callback();
  store->AddEventHandler([&](FileEventType e) {
    record(e);
    if (!once) {
      once = true;
      store->AddEventHandler(added.Callback());
      store->StopWatch();  // from the watch task itself
      markStopped(e);
    }
  });
  store->StartWatch();
  AppendFile(db_, "a/b=1\n");
  ASSERT_EQ(stopped.WaitFor(1).size(), 1u);
  store->StartWatch();  // the stopped watch ends; a new one starts
  AppendFile(db_, "a/b=2\n");
  EXPECT_EQ(first.WaitFor(2).size(), 2u);
  EXPECT_EQ(added.WaitFor(1), std::vector<E>{E::FileModified});
  store->StopWatch();
  store->StopWatch();  // no watch: nothing to do
}

}  // namespace
}  // namespace cfg
