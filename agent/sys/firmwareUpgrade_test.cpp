#include "sys/firmwareUpgrade.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "sys/fwUpgradeUtils.h"
#include "sys/sys_testing.h"
#include "utils/chan.h"
#include "utils/testing_task.h"

namespace sys {
namespace {

namespace fs = std::filesystem;
using msg::MessageState;
using testing::ReadFile;
using testing::WriteFile;

TEST(FirmwareVersions, RunningVersionFromOsRelease) {
  struct Case {
    std::string content;
    bool found;
    std::string text;
    std::int64_t major, minor;
  };
  const std::vector<Case> cases = {
      {"VERSION=\"1.14.2\"\nMAJOR_VER=\"1\"\nMINOR_VER=\"14\"\n", true, "1.14.2", 1, 14},
      {"  VERSION=\"2.0\"  \n\tMAJOR_VER=\"2\nMINOR_VER=x\n", true, "2.0", 2, 0},   // unclosed quote; no quote
      {"VERSION=\"1\"\nVERSION=\"3\"\nMAJOR_VER=\"a\"\n", true, "3", 0, 0},         // the later line wins
      {"VERSION=1.14.2\nMAJOR_VER=\"1\"\n", false, "", 1, 0},                       // no double quotes
      {"VERSION_ID=\"1.14\"\nNAME=\"x\"\n", false, "", 0, 0},
      {"", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    bool found = true;
    const FirmwareVersion v = parseOsReleaseVersion(c.content, found);
    EXPECT_EQ(found, c.found) << c.content;
    EXPECT_EQ(v.Text, c.text) << c.content;
    EXPECT_EQ(v.Major, c.major) << c.content;
    EXPECT_EQ(v.Minor, c.minor) << c.content;
  }
}

TEST(FirmwareVersions, TargetAndDowngradeRule) {
  const FirmwareVersion t = parseTargetVersionFromFilename("rld50-fw-1.13.5-rc1.2.img");
  EXPECT_EQ(t.Text, "1.13.5");
  EXPECT_EQ(t.Major, 1);
  EXPECT_EQ(t.Minor, 13);
  for (const char* none : {"image.img", "", "1.2.img", "v1.2-3.img"}) EXPECT_EQ(parseTargetVersionFromFilename(none).Text, "") << none;

  auto v = [](std::int64_t major, std::int64_t minor) { return FirmwareVersion{"", major, minor}; };
  EXPECT_TRUE(isForbiddenDowngrade(v(1, 14), v(1, 13)));
  EXPECT_TRUE(isForbiddenDowngrade(v(1, 20), v(1, 0)));
  EXPECT_FALSE(isForbiddenDowngrade(v(1, 14), v(1, 14)));
  EXPECT_FALSE(isForbiddenDowngrade(v(1, 14), v(1, 15)));
  EXPECT_FALSE(isForbiddenDowngrade(v(1, 13), v(1, 12)));
  EXPECT_FALSE(isForbiddenDowngrade(v(2, 0), v(1, 13)));
  EXPECT_FALSE(isForbiddenDowngrade(v(1, 14), v(0, 9)));
}

TEST(FirmwareUrls, OnlyDownloadUrlsReachWget) {
  for (const char* ok : {"http://h/fw-1.2.3.img", "https://h:8443/a/fw.img?x=1", "ftp://h/fw", "HTTPS://h/fw"})
    EXPECT_TRUE(isDownloadUrl(ok)) << ok;
  for (const char* bad : {"-O/etc/passwd", "file:///etc/passwd", "h/fw-1.2.3.img", "", "--execute=x http://h/",
                          " http://h/", "httpx://h/"})
    EXPECT_FALSE(isDownloadUrl(bad)) << bad;
  EXPECT_EQ(*getFileName("http://h/a/fw-1.2.3.img"), "fw-1.2.3.img");
  EXPECT_EQ(*getFileName("http://h/a/"), "");
  EXPECT_EQ(getFileName("").error().message, "URL link for the image location is empty");
}

class FirmwareTest : public testing::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    work_ = root_ / "work";
    fs::create_directories(work_);
    fs::create_directories(Dev("/vlmr"));
    oldCwd_ = fs::current_path();
    fs::current_path(work_);
    OsRelease("1", "14");
    // A stand-in wget: records its arguments, waits while <root>/hold
    // exists, and stores <root>/image under the URL's last path segment
    // (only a part of it when <root>/fail exists, then fails).
    Script("/usr/bin/wget", R"SH(
echo "$*" >> "$DEVICE_ROOT/wget.calls"
n=0; while [ -e "$DEVICE_ROOT/hold" ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done
[ -e "$DEVICE_ROOT/fail" ] && { head -c 5 "$DEVICE_ROOT/image" > "./${1##*/}"; exit 8; }
cp "$DEVICE_ROOT/image" "./${1##*/}"
)SH");
    WriteFile(root_ / "image", "firmware image bytes\n");  // md5 below
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    DeviceTest::TearDown();
  }
  void OsRelease(const std::string& major, const std::string& minor) {
    WriteFile(Dev("/etc/os-release"), "VERSION=\"" + major + "." + minor + ".0\"\nMAJOR_VER=\"" + major +
                                          "\"\nMINOR_VER=\"" + minor + "\"\n");
  }

  class Rebooter : public System {
   public:
    std::string GetSerialNumber() const override { return "SN"; }
    SystemInfo GetSystemInfo() const override { return {}; }
    nlohmann::json GetSystemInfoAsMap() const override { return nlohmann::json::object(); }
    utils::ChanPtr<bool> InterfaceState() override { return utils::MakeChan<bool>(); }
    utils::Status Reboot() override {
      rebooted->Close();
      return {};
    }
    utils::Status ResetCellStats() override { return {}; }
    utils::ChanPtr<std::monostate> rebooted = utils::MakeChan<std::monostate>();
  };

  // Runs an update; the progress messages as (state, actionState, actionStatus).
  std::vector<std::tuple<MessageState, std::string, std::string>> Update(nlohmann::json data) {
    msg::DeviceMessage req;
    req.RequestId = "fw-1";
    req.DeviceId = "SN";
    req.Type = msg::MessageType::UpdateFirmware;
    req.Data = std::move(data);
    std::vector<std::tuple<MessageState, std::string, std::string>> out;
    HandleFirmwareUpgradeRequest(
        [&](msg::DeviceMessage m) {
          EXPECT_EQ(m.Type, msg::MessageType::FirmwareUpdateProgress);
          EXPECT_EQ(m.RequestId, "fw-1");
          EXPECT_EQ(m.DeviceId, "SN");
          EXPECT_EQ(m.Partial, m.State == MessageState::Pending);
          out.emplace_back(m.State, m.Data["actionState"], m.Data["actionStatus"]);
        },
        system_, req, gate_, limits_);
    return out;
  }

  static std::set<std::string> Left(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
  }

  static constexpr const char* kMd5 = "3303db0f876b4bf3950893b2cf0be7f0";
  fs::path work_, oldCwd_;
  Rebooter system_;
  UpdateGate gate_;
  DownloadLimits limits_;
};

// Whether `pid` runs (a zombie waiting for init to reap it does not).
bool Runs(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 1, 3) != " Z ";
}

using Progress = std::vector<std::tuple<MessageState, std::string, std::string>>;
const std::tuple<MessageState, std::string, std::string> kDownloading{MessageState::Pending, "IN_PROGRESS",
                                                                       "Downloading the new firmware file"};
const std::tuple<MessageState, std::string, std::string> kDownloadError{MessageState::Failed, "FAILED",
                                                                         "Error while downloading the firmware file"};

TEST_F(FirmwareTest, SuccessfulUpdateMovesTheImageAndReboots) {
  ASSERT_EQ(*fileMd5((root_ / "image").string()), kMd5);
  WriteFile(work_ / "old-1.0.0.img", "old");
  WriteFile(work_ / "older.img", "old");
  WriteFile(work_ / "notes-img", "keep");
  WriteFile(work_ / "backup.img.old", "keep");
  const auto got = Update({{"secureDownloadUrl", "http://h/fw/rld50-1.15.2.img"}, {"downloadMD5", kMd5},
                           {"downloadSize", "21"}, {"desiredFirmwareVersion", "1.15.2"}});
  const Progress want = {
      kDownloading,
      {MessageState::Pending, "IN_PROGRESS", "Successfully downloaded the firmware file "},
      {MessageState::Pending, "IN_PROGRESS", "Moving the firmware file to correct location"},
      {MessageState::Pending, "IN_PROGRESS", "Firmware file moved successfully"},
      {MessageState::Completed, "REBOOTING", "Rebooting the device"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(ReadFile(Dev("/vlmr/rld50fwimage.img")), "firmware image bytes\n");
  EXPECT_EQ(ReadFile(root_ / "wget.calls"), "http://h/fw/rld50-1.15.2.img\n");
  EXPECT_TRUE(system_.rebooted->RecvFor(utils::testing::kLong) || system_.rebooted->Closed());
  EXPECT_EQ(Left(work_), (std::set<std::string>{"notes-img", "backup.img.old"}));
  EXPECT_EQ(Left(Dev("/vlmr")), std::set<std::string>{"rld50fwimage.img"});
}

TEST_F(FirmwareTest, FailuresEndAtTheirStep) {
  struct Case {
    std::string name;
    nlohmann::json data;
    Progress want;
    std::string logged;
    std::function<void()> setUp = [] {};
  };
  const std::vector<Case> cases = {
      {"wrong md5", {{"secureDownloadUrl", "http://h/fw-1.15.0.img"}, {"downloadMD5", "00"}},
       {kDownloading, kDownloadError}, "Md5 expected and for downloaded file are different"},
      {"upper-case md5", {{"secureDownloadUrl", "http://h/fw-1.15.0.img"}, {"downloadMD5", "3303DB0F876B4BF3950893B2CF0BE7F0"}},
       {kDownloading, kDownloadError}, "Md5 expected and for downloaded file are different"},
      {"wrong size", {{"secureDownloadUrl", "http://h/fw-1.15.0.img"}, {"downloadSize", "20"}},
       {kDownloading, kDownloadError}, "FileSize expected and for downloaded file are different"},
      {"size not a number", {{"secureDownloadUrl", "http://h/fw-1.15.0.img"}, {"downloadSize", "big"}},
       {kDownloading, kDownloadError}, "FileSize expected and for downloaded file are different"},
      {"downgrade", {{"secureDownloadUrl", "http://h/fw-1.13.5.img"}}, {kDownloading},
       "Downgrade from 1.14.0 to 1.13.5 not supported (1.14 to 1.13 or lower)"},
      {"no version", {{"secureDownloadUrl", "http://h/image.img"}}, {kDownloading},
       "Failed to parse target firmware version from filename: image.img"},
      {"url ends in /", {{"secureDownloadUrl", "http://h/fw-1.15.0/"}}, {kDownloading},
       "invalid target firmware filename format"},
      {"no os-release version", {{"secureDownloadUrl", "http://h/fw-1.15.0.img"}}, {kDownloading},
       "VERSION not found in /etc/os-release", [this] { WriteFile(Dev("/etc/os-release"), "VERSION=1.14.0\n"); }},
      {"refused url", {{"secureDownloadUrl", "-O/tmp/fw-1.15.0.img"}}, {kDownloading, kDownloadError},
       "Error while downloading the file: refused URL"},
      {"file url", {{"secureDownloadUrl", "file:///etc/fw-1.15.0.img"}}, {kDownloading, kDownloadError},
       "Error while downloading the file: refused URL"},
      {"wget fails", {{"secureDownloadUrl", "http://h/fw-1.15.0.img"}}, {kDownloading, kDownloadError},
       "Error while downloading the file: exit status 8", [this] { WriteFile(root_ / "fail", ""); }},
      {"not an image", {{"secureDownloadUrl", "http://h/fw-1.15.0.bin"}},
       {kDownloading, {MessageState::Failed, "FAILED", "Unable to Download the file"}}, "File not Downloaded"},
      {"no url", {{"downloadMD5", kMd5}}, {}, "Failed to retrieve secureURL"},
      {"url not text", {{"secureDownloadUrl", 5}}, {}, "Failed to retrieve secureURL"},
  };
  for (const auto& c : cases) {
    log_.emplace();
    OsRelease("1", "14");
    fs::remove(root_ / "fail");
    fs::remove(root_ / "wget.calls");
    c.setUp();
    EXPECT_EQ(Update(c.data), c.want) << c.name;
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.name << "\n" << Log();
    EXPECT_FALSE(fs::exists(Dev("/vlmr/rld50fwimage.img"))) << c.name;
    EXPECT_EQ(Left(work_), std::set<std::string>{}) << c.name << ": nothing of a failed update stays";
    if (c.name.find("url") != std::string::npos && c.name != "url ends in /") {
      EXPECT_FALSE(fs::exists(root_ / "wget.calls")) << c.name;
    }
  }
  EXPECT_FALSE(system_.rebooted->Closed());
}

TEST_F(FirmwareTest, SkippedChecksAreLogged) {
  const auto got = Update({{"secureDownloadUrl", "http://h/fw-1.14.0.img"}, {"downloadSize", 21}});
  EXPECT_EQ(got.size(), 5u);
  for (const char* line : {"firmwareVersion is not available in message", "md5 is not available in message",
                           "fileSize is not available in message",
                           "Skipping Md5 verification as it was not provided in request",
                           "Skipping size verification as it was not provided request"})
    EXPECT_NE(Log().find(line), std::string::npos) << line;
}

// Between the REBOOTING message and the device going down, a second update
// would rename its image over the one in place.
TEST_F(FirmwareTest, NoUpdateOnceOneReachedTheReboot) {
  ASSERT_EQ(Update({{"secureDownloadUrl", "http://h/fw-1.15.0.img"}}).size(), 5u);
  WriteFile(root_ / "image", "another image\n");
  EXPECT_EQ(Update({{"secureDownloadUrl", "http://h/fw-1.16.0.img"}}),
            (Progress{{MessageState::Failed, "FAILED", "Firmware update already in progress"}}));
  EXPECT_EQ(ReadFile(Dev("/vlmr/rld50fwimage.img")), "firmware image bytes\n");
  EXPECT_EQ(ReadFile(root_ / "wget.calls"), "http://h/fw-1.15.0.img\n");
}

TEST_F(FirmwareTest, SecondUpdateRefusedWhileOneRuns) {
  WriteFile(root_ / "hold", "");
  Progress first;
  utils::testing::Task running([&] { first = Update({{"secureDownloadUrl", "http://h/fw-1.15.0.img"}}); });
  // Once wget runs, a second request is refused at once.
  for (int i = 0; i < 400 && !fs::exists(root_ / "wget.calls"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(root_ / "wget.calls"));
  EXPECT_EQ(Update({{"secureDownloadUrl", "http://h/fw-1.16.0.img"}}),
            (Progress{{MessageState::Failed, "FAILED", "Firmware update already in progress"}}));
  fs::remove(root_ / "hold");
  ASSERT_TRUE(running.DoneWithin());
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(ReadFile(root_ / "wget.calls"), "http://h/fw-1.15.0.img\n");
}

// A silent download ends after the stall limit as a failed download, with
// all it started and all it wrote, however its program takes SIGTERM; one
// that goes on slowly is not cut, however long it takes in all.
TEST_F(FirmwareTest, DownloadWithoutProgressEnds) {
  using std::chrono::milliseconds;
  limits_ = {milliseconds(1000), milliseconds(300)};
  // Each stand-in notes its own pid and those of the programs it starts.
  const std::string start = "echo $$ > \"$DEVICE_ROOT/wget.pids\"\nf=\"./${1##*/}\"\n";
  const std::string sleep = "sleep 30 & echo $! >> \"$DEVICE_ROOT/wget.pids\"; wait $!\n";
  struct Case {
    std::string name;
    std::string wget;
    bool completes;
  };
  const std::vector<Case> cases = {
      {"silent after a part", start + "head -c 5 \"$DEVICE_ROOT/image\" > \"$f\"\n" + sleep, false},
      {"silent from the start", start + sleep, false},
      {"deaf to SIGTERM",
       start + "trap '' TERM\nprintf x > \"$f\"\n"
               "n=0; while [ $n -lt 60 ]; do sleep 0.5 & echo $! >> \"$DEVICE_ROOT/wget.pids\"; wait $!; n=$((n+1)); "
               "done\n",
       false},
      {"a child deaf to SIGTERM",
       start + "( trap '' TERM; n=0; while [ $n -lt 60 ]; do sleep 0.5; n=$((n+1)); done ) &\n"
               "echo $! >> \"$DEVICE_ROOT/wget.pids\"; wait $!\n",
       false},
      // 2.4 s in all, a byte every 0.2 s.
      {"slow but steady",
       start + ": > \"$f\"\nn=0; while [ $n -lt 12 ]; do printf x >> \"$f\"; sleep 0.2; n=$((n+1)); done\n"
               "cp \"$DEVICE_ROOT/image\" \"$f\"\n",
       true},
  };
  for (const auto& c : cases) {
    log_.emplace();
    Script("/usr/bin/wget", c.wget);
    const Progress got = Update({{"secureDownloadUrl", "http://h/fw-1.15.0.img"}});
    if (c.completes) {
      EXPECT_EQ(got.size(), 5u) << c.name << "\n" << Log();
      EXPECT_EQ(ReadFile(Dev("/vlmr/rld50fwimage.img")), "firmware image bytes\n") << c.name;
    } else {
      EXPECT_EQ(got, (Progress{kDownloading, kDownloadError})) << c.name;
      EXPECT_NE(Log().find("Error while downloading the file: download made no progress for 1 s"), std::string::npos)
          << c.name << "\n"
          << Log();
      EXPECT_FALSE(fs::exists(Dev("/vlmr/rld50fwimage.img"))) << c.name;
      std::istringstream pids(ReadFile(root_ / "wget.pids"));
      for (pid_t pid; pids >> pid;) {
        bool gone = false;
        for (int i = 0; i < 400 && !(gone = !Runs(pid)); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_TRUE(gone) << c.name << ": " << pid << " runs on";
      }
    }
    EXPECT_EQ(Left(work_), std::set<std::string>{}) << c.name;
  }
}

// With the working directory and /vlmr on different file systems the image
// is copied; a copy that does not fit leaves nothing on either.  Run again
// in a mount namespace of its own, where /vlmr becomes a small tmpfs.
TEST_F(FirmwareTest, ImageCopiedAcrossFileSystems) {
  const char* self = "FirmwareTest.ImageCopiedAcrossFileSystems";
  if (std::getenv("FW_TEST_MOUNT_NS") == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    char exe[4096] = {};
    if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) GTEST_SKIP() << "cannot name this test program";
    std::string filter = std::string("--gtest_filter=") + self;
    char* argv[] = {exe, filter.data(), nullptr};
    std::string mark = "FW_TEST_MOUNT_NS=1";
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(mark.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
      ::execve(exe, argv, envp.data());
      _exit(78);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the run in the mount namespace above";
    return;
  }
  const std::string vlmr = Dev("/vlmr");
  ASSERT_EQ(::mount("tmpfs", vlmr.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{vlmr};

  const std::string image(40000, 'i');
  WriteFile(root_ / "image", image);
  // No room beside another file first, then room.
  WriteFile(Dev("/vlmr/keep"), std::string(40000, 'k'));
  EXPECT_EQ(Update({{"secureDownloadUrl", "http://h/fw-1.15.0.img"}}),
            (Progress{kDownloading,
                      {MessageState::Pending, "IN_PROGRESS", "Successfully downloaded the firmware file "},
                      {MessageState::Pending, "IN_PROGRESS", "Moving the firmware file to correct location"},
                      {MessageState::Failed, "FAILED", "Failed to move the firmware file"}}));
  EXPECT_NE(Log().find("Failed to move the file to right location:write "), std::string::npos) << Log();
  EXPECT_EQ(Left(Dev("/vlmr")), std::set<std::string>{"keep"});
  EXPECT_EQ(Left(work_), std::set<std::string>{});

  fs::remove(Dev("/vlmr/keep"));
  EXPECT_EQ(Update({{"secureDownloadUrl", "http://h/fw-1.15.0.img"}}).size(), 5u) << Log();
  EXPECT_EQ(ReadFile(Dev("/vlmr/rld50fwimage.img")), image);
  EXPECT_EQ(Left(Dev("/vlmr")), std::set<std::string>{"rld50fwimage.img"});
  EXPECT_EQ(Left(work_), std::set<std::string>{});
}

}  // namespace
}  // namespace sys
