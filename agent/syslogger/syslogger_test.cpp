#include "syslogger/syslogger.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

// A system log of our own: a datagram socket at $DEVICE_ROOT/dev/log.
class SyslogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sysloggerXXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/dev");
    setenv("DEVICE_ROOT", root_.c_str(), 1);
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = root_ + "/dev/log";
    p.copy(a.sun_path, p.size());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    syslogger::ResetForTest();
  }
  void TearDown() override {
    syslogger::ResetForTest();
    close(fd_);
    unsetenv("DEVICE_ROOT");
    std::filesystem::remove_all(root_);
  }
  // Next record, or "" after a second without one.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return "";
    char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
  }
  std::string root_;
  int fd_ = -1;
};

TEST_F(SyslogFixture, RecordFormat) {
  syslogger::InitLogger("Orvo-Agent ", nullptr, false);
  int line = __LINE__ + 1;
  syslogger::Infof("Found statsfrequency = %v", 300);
  std::string rec = Next();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(rec, m, std::regex(R"(<46>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d Orvo-Agent \[(\d+)\]: (.*)\n)")))
      << rec;
  EXPECT_EQ(std::stoi(m[1]), getpid());
  EXPECT_EQ(m[2].str(), "syslogger_test.cpp:" + std::to_string(line) + " Found statsfrequency = 300");

  syslogger::Error("FAILED to create file: ", utils::Error("denied"));
  rec = Next();
  EXPECT_NE(rec.find("<43>"), std::string::npos);
  EXPECT_NE(rec.find("]: syslogger_test.cpp:"), std::string::npos);
  EXPECT_NE(rec.find(" FAILED to create file: denied\n"), std::string::npos);

  const std::pair<void (*)(), int> levels[] = {
      {[] { syslogger::Warning("w"); }, 44}, {[] { syslogger::Noticef("n"); }, 45}, {[] { syslogger::Debug("d"); }, 47}};
  for (auto [fn, pri] : levels) {
    fn();
    EXPECT_EQ(Next().rfind("<" + std::to_string(pri) + ">", 0), 0u);
  }
}

TEST_F(SyslogFixture, SplitMode) {
  syslogger::InitLogger("Orvo-Agent ", nullptr, true);
  std::string msg;
  for (int i = 0; i < 450; ++i) msg += static_cast<char>('a' + i % 26);
  syslogger::Notice(msg);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    std::string rec = Next();
    auto colon = rec.find("]: ");
    ASSERT_NE(colon, std::string::npos);
    std::string body = rec.substr(colon + 3);
    body.pop_back();                       // line break
    body = body.substr(body.find(' ') + 1);  // file:line
    got.push_back(body);
  }
  EXPECT_EQ(got[0], "*Start -->");
  EXPECT_EQ(got[1], " -- " + msg.substr(0, 200) + " -- ");
  EXPECT_EQ(got[2], " -- " + msg.substr(200, 200) + " -- ");
  EXPECT_EQ(got[3], msg.substr(400) + " <-- END*");
  EXPECT_EQ(Next(), "");

  syslogger::Notice(std::string(200, 'x'));
  EXPECT_NE(Next().find(std::string(200, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(Next(), "");
}

TEST(StdoutLogger, LineFormatAndNoSyslog) {
  syslogger::ResetForTest();
  FILE* f = tmpfile();
  syslogger::InitLogger("Orvo-Agent ", std::make_unique<syslogger::LineLogger>(syslogger::LineLogger{"Orvo-Agent ", false, f}),
                        false);
  int line = __LINE__ + 1;
  syslogger::Warningf("x=%d", 5);
  rewind(f);
  char buf[256] = {};
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  EXPECT_EQ(std::string(buf), "Orvo-Agent syslogger_test.cpp:" + std::to_string(line) + ": x=5\n");
  fclose(f);
  syslogger::ResetForTest();
}

}  // namespace
