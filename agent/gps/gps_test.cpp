#include "gps/gps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <filesystem>
#include <thread>

#include "sys/system.h"
#include "syslogger/testing.h"
#include "utils/testing_task.h"

namespace gps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::testing::kLong;

const char* kGga = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
const char* kRmc = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";

TEST(Nmea, Sentences) {
  auto gga = parseSentence(kGga);
  ASSERT_TRUE(gga);
  ASSERT_TRUE(gga->fix && gga->time && !gga->date);
  EXPECT_NEAR(gga->fix->Latitude, 48.1173, 1e-9);
  EXPECT_NEAR(gga->fix->Longitude, 11.516666667, 1e-8);
  EXPECT_EQ(*gga->time, (Time{12, 35, 19}));
  auto rmc = parseSentence(kRmc);
  ASSERT_TRUE(rmc && !rmc->fix && rmc->time && rmc->date);
  EXPECT_EQ(*rmc->date, (Date{2094, 3, 23}));

  struct Case {
    std::string line;
    bool fix;  // a fix comes out
    double lat = 0, lon = 0;
  };
  const std::vector<Case> cases = {
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*00\r", true, 48.1173, 11.516666667},  // bad checksum
      {"$GPGGA,123519,4807.038,S,01131.000,W,2,08,15.0,545.4,M,46.9,M,,", true, -48.1173, -11.516666667},
      {"$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", false},
      {"$GPGGA,123519,4807.038,N,01131.000,E,0,08,0.9,545.4,M,46.9,M,,*47", false},
      {"$GPGGA,123519,4807.038,N,01131.000,E,6,08,0.9,545.4,M,46.9,M,,*47", false},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,15.1,545.4,M,46.9,M,,*47", false},
      {"GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", false},
      {"$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74", false},
      {"$GPRMC,123519,V,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A", false},
      {"$", false},
      {"$GP", false},
  };
  for (const auto& c : cases) {
    auto s = parseSentence(c.line);
    ASSERT_TRUE(s) << c.line << ": " << s.error().message;
    EXPECT_EQ(bool(s->fix), c.fix) << c.line;
    if (c.fix) {
      EXPECT_NEAR(s->fix->Latitude, c.lat, 1e-8) << c.line;
      EXPECT_NEAR(s->fix->Longitude, c.lon, 1e-8) << c.line;
    }
    if (c.line.find("RMC") != std::string::npos) {
      EXPECT_FALSE(s->time || s->date) << c.line;
    }
  }
}

TEST(Nmea, MalformedSentences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$GPGGA,123519", "unable to parse GGA sentence: unable to parse fix quality: out of bounds"},
      {"$GPGGA,123519,4807.038,N,01131.000,E,x,08,0.9",
       "unable to parse GGA sentence: unable to parse fix quality: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,",
       "unable to parse GGA sentence: unable to parse HDOP: strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"$GPGGA,123519,4807.038,Q,01131.000,E,1,08,0.9,", "unable to parse GGA sentence: unable to parse north/south: Q"},
      {"$GPGGA,123519,4,N,01131.000,E,1,08,0.9,", "unable to parse GGA sentence: unable to parse latitude: no parse"},
      {"$GPGGA,123519,4807.038,N,01131.000,e,1,08,0.9,", "unable to parse GGA sentence: unable to parse east/west: e"},
      {"$GPGGA,123519,4807.038,N,0x1.5,E,1,08,0.9,",
       "unable to parse GGA sentence: unable to parse longitude: strconv.ParseFloat: parsing \"0x1\": invalid syntax"},
      {"$GPGGA,1235,4807.038,N,01131.000,E,1,08,0.9,", "unable to parse GGA sentence: unable to parse time: no parse"},
      {"$GPRMC,123519", "unable to parse RMC sentence: unable to parse status: out of bounds"},
      {"$GPRMC,123519,B,", "unable to parse RMC sentence: unknown status: B"},
      {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4", "unable to parse RMC sentence: unable to parse date: out of bounds"},
      {"$GPRMC,12a519,A,4807.038,N,01131.000,E,022.4,084.4,230394",
       "unable to parse RMC sentence: unable to parse time: strconv.Atoi: parsing \"a5\": invalid syntax"},
  };
  for (const auto& [line, error] : cases) {
    auto s = parseSentence(line);
    ASSERT_FALSE(s) << line;
    EXPECT_EQ(s.error().message, error) << line;
  }
}

TEST(Position, TimeAndMovement) {
  State s;
  s.date = {2094, 3, 23};
  s.time = {12, 35, 19};
  EXPECT_EQ(sys::FormatRfc1123(timeOf(s).time_since_epoch().count()), "Tue, 23 Mar 2094 12:35:19 UTC");
  s.date = {2023, 13, 32};  // rolls over as a calendar would
  s.time = {24, 0, 0};
  EXPECT_EQ(sys::FormatRfc1123(timeOf(s).time_since_epoch().count()), "Fri, 02 Feb 2024 00:00:00 UTC");

  State a, b;
  a.fix = {48.1173, 11.516667};
  b.fix = {48.1173 + 0.0009, 11.516667};  // about 100 m north
  EXPECT_FALSE(needsUpdate(b, a));  // no fix yet
  a.haveFix = b.haveFix = true;
  EXPECT_FALSE(needsUpdate(b, a));
  EXPECT_NEAR(centralAngle(a.fix, b.fix), 0.0009 * M_PI / 180, 1e-9);
  b.fix.Latitude = 48.1173 + 0.009;  // about 1 km
  EXPECT_TRUE(needsUpdate(b, a));
  EXPECT_TRUE(needsUpdate(b, State{}));
}

// Records every position stored.
class RecordingConfig : public cfg::Config {
 public:
  struct Stored {
    double lat, lon;
    std::chrono::sys_seconds time;
  };
  utils::ChanPtr<Stored> stored = utils::MakeChan<Stored>(16);
  uint64_t AddHandler(cfg::ConfigModifiedCallback) override { return 0; }
  void Get(const msg::DeviceMessage&) override {}
  utils::ChanPtr<bool> GetActivationInfo() override { return utils::MakeChan<bool>(1); }
  utils::Expected<std::string> GetValue(const std::string&, const std::string&) override { return utils::Fail("x"); }
  void HandleExecuteCommand(const msg::DeviceMessage&) override {}
  void HandleFirmwareUpgradeRequest(const msg::DeviceMessage&) override {}
  void HandleGetLogs(const msg::DeviceMessage&) override {}
  void HandleKeyMessage(const msg::DeviceMessage&) override {}
  void HandleSetTime(const msg::DeviceMessage&) override {}
  void HandleTunnelOperation(const msg::DeviceMessage&, msg::MessageType) override {}
  void InitTunnelHandler() override {}
  void RemoveHandler(uint64_t) override {}
  utils::Status SetGPSState(double lat, double lon, std::chrono::sys_seconds t) override {
    stored->Send({lat, lon, t});
    return {};
  }
  void Set(const msg::DeviceMessage&) override {}
  utils::Status Start(const utils::Expected<cfg::ConfigMap>&) override { return {}; }
};

// A pseudo-terminal in raw mode whose slave is the GPS device of a
// temporary device tree.
class GpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gpstest.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("DEVICE_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ / "dev");
    OpenPty();
  }
  void TearDown() override {
    service_.reset();
    if (master_ >= 0) ::close(master_);
    ::unsetenv("DEVICE_ROOT");
    fs::remove_all(root_);
  }
  void OpenPty() {
    int slave = -1;
    char name[128];
    ASSERT_EQ(::openpty(&master_, &slave, name, nullptr, nullptr), 0);
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::close(slave);
    fs::remove(root_ / "dev/ttyUSB1");
    fs::create_symlink(name, root_ / "dev/ttyUSB1");
  }
  void Write(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }
  // Waits for `text` from the device side.
  bool Expect(const std::string& text) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) got.append(buf, size_t(n));
    }
    return got.find(text) != std::string::npos;
  }
  void StartService(Options o) {
    service_ = NewService(config_, o);
    service_->Start();
  }

  fs::path root_;
  int master_ = -1;
  syslogger::testing::CapturedLog log_;
  RecordingConfig config_;
  std::unique_ptr<Service> service_;
};

TEST_F(GpsTest, FirstPositionAtTheNextFix) {
  StartService({});
  ASSERT_TRUE(Expect("$GPS_START\n"));
  Write(std::string(kGga) + "\r\n" + kRmc + "\r\n");
  EXPECT_FALSE(config_.stored->RecvFor(400ms)) << "reported before the second fix";
  Write(std::string(kGga) + "\r\n");
  auto first = config_.stored->RecvFor(kLong);
  ASSERT_TRUE(first);
  EXPECT_EQ(utils::Sprintf("%.6f %.6f", first->lat, first->lon), "48.117300 11.516667");
  EXPECT_EQ(sys::FormatRfc1123(first->time.time_since_epoch().count()), "Tue, 23 Mar 2094 12:35:19 UTC");
  // Further fixes wait for the periodic check.
  Write("$GPGGA,123521,4817.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
  EXPECT_FALSE(config_.stored->RecvFor(400ms));

  service_->Stop();
  EXPECT_TRUE(Expect("$GPS_STOP\n"));
}

TEST_F(GpsTest, OneTaskReadsTheLineAndRecordsThePosition) {
  StartService({});
  ASSERT_TRUE(Expect("$GPS_START\n"));
  Write(std::string(kGga) + "\r\n");
  EXPECT_EQ(utils::testing::TaskNamesOnce("gps-", {"gps-reader"}), std::vector<std::string>{"gps-reader"});
  // The stop still reaches a reader waiting on the line.
  service_->Stop();
  EXPECT_TRUE(Expect("$GPS_STOP\n"));
}

TEST_F(GpsTest, MovesReportedAtTicks) {
  StartService({std::chrono::milliseconds(300), std::chrono::milliseconds(100)});
  ASSERT_TRUE(Expect("$GPS_START\n"));
  // Time and date known, then a fix: reported at the next tick.
  Write(std::string(kRmc) + "\r\n" + kGga + "\r\n");
  ASSERT_TRUE(config_.stored->RecvFor(kLong));
  // About 100 m: not reported at the ticks; about 1 km: reported at one.
  Write("$GPGGA,123520,4807.092,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
  EXPECT_FALSE(config_.stored->RecvFor(800ms));
  Write("$GPGGA,123521,4807.578,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
  auto moved = config_.stored->RecvFor(kLong);
  ASSERT_TRUE(moved);
  EXPECT_EQ(utils::Sprintf("%.6f", moved->lat), "48.126300");
  EXPECT_EQ(sys::FormatRfc1123(moved->time.time_since_epoch().count()), "Tue, 23 Mar 2094 12:35:21 UTC");
}

TEST_F(GpsTest, ReopensWithPausesAfterTheLineGoes) {
  StartService({std::chrono::seconds(300), std::chrono::milliseconds(300)});
  ASSERT_TRUE(Expect("$GPS_START\n"));
  // The receiver goes away, its device node with it (as an unplugged USB
  // receiver's does): the pseudo-terminal's number may be taken at once by
  // another program, whose terminal the link would then name.
  ::close(master_);
  master_ = -1;
  fs::remove(root_ / "dev/ttyUSB1");
  const auto start = std::chrono::steady_clock::now();
  auto failures = [&] {
    auto m = log_.Messages();
    return std::count_if(m.begin(), m.end(), [](const std::string& l) { return l.starts_with("Unable to open "); });
  };
  while (failures() < 3 && std::chrono::steady_clock::now() - start < kLong) std::this_thread::sleep_for(20ms);
  ASSERT_GE(failures(), 3);
  // Three attempts after the loss take at least two pauses.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);

  // A device that ends its data at once is opened again only after a pause.
  fs::remove(root_ / "dev/ttyUSB1");
  fs::create_symlink("/dev/null", root_ / "dev/ttyUSB1");
  const auto nullStart = std::chrono::steady_clock::now();
  auto ends = [&] {
    auto m = log_.Messages();
    return std::count_if(m.begin(), m.end(), [](const std::string& l) { return l.find("GPS feed of") != std::string::npos; });
  };
  const auto before = ends();  // the end of the first receiver's feed
  while (ends() < before + 3 && std::chrono::steady_clock::now() - nullStart < kLong) std::this_thread::sleep_for(20ms);
  ASSERT_GE(ends(), before + 3);
  EXPECT_GE(std::chrono::steady_clock::now() - nullStart, 600ms);

  // A new receiver is picked up.
  OpenPty();
  EXPECT_TRUE(Expect("$GPS_START\n"));
}

}  // namespace
}  // namespace gps
