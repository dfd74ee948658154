/*
 * Checks the decoding of the 221-byte statistics record and the reading of it from
 * /tmp/SerEncapStat. The decoding tests work on bytes in memory: a sample record is laid out by
 * absolute offset, and the decoder, which walks the fields in sequence, has to arrive at the same
 * values. The file tests put whole, cut, missing or changing files under the test's device tree
 * and call GetDeviceStats on them. Those that write a file take DecodeSharedStat as their
 * reference, so a wrong field offset shows up in the decoding tests rather than there.
 */
#include "sys/device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sys/sys_testing.h"

namespace sys {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Writes fields at the record's documented offsets, independently of the
// decoder's sequential walk.
struct RecordWriter {
  Bytes b = Bytes(sharedStatSize, 0);
  void I32(std::size_t off, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    // Lowest byte first, whatever the host's byte order: 1000 is 0x3E8 and is stored as E8 03 00
    // 00. Going through the unsigned value stores -7 as F9 FF FF FF.
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(u >> (8 * i));
  }
  void Text(std::size_t off, const std::string& s) { std::memcpy(b.data() + off, s.data(), s.size()); }
};

// Gives every field a value of its own, so that two fields swapped in the decoder cannot pass
// unnoticed. The texts are shorter than their fields and leave zero padding behind them.
Bytes SampleRecord() {
  RecordWriter w;
  for (int i = 0; i < 11; ++i) w.I32(4 * i, 1000 + i);  // encapsulation and network counters
  w.I32(32, -7);                                        // DroppedIPMsgs, negative
  w.Text(44, "M0F.670006");
  w.Text(68, "+15555550123");
  w.Text(86, "356938035643809");
  w.Text(106, "GENERIC");
  w.Text(126, "RL5021340012");
  w.b[146] = 0xEE;  // reserved bytes are not part of any field
  w.b[147] = 0xEE;
  w.I32(148, 4);
  w.I32(152, 2);
  w.I32(156, 17);
  w.I32(160, 1);
  w.I32(164, -85);
  w.Text(168, "LTE");
  w.Text(184, "Carrier");
  // 250 to 254 need all eight bits: read as signed bytes they would come out as -6 to -2.
  for (int i = 0; i < 5; ++i) w.b[216 + i] = static_cast<std::uint8_t>(250 + i);
  return w.b;
}

TEST(SharedStat, DecodesEveryFieldAtItsOffset) {
  const Bytes b = SampleRecord();
  const RldSharedStat s = DecodeSharedStat(b);
  EXPECT_EQ(s.EncapStats.DroppedSerialMsgs, 1000);
  EXPECT_EQ(s.EncapStats.DroppedSerialBytes, 1001);
  EXPECT_EQ(s.EncapStats.IPmessagesTx, 1002);
  EXPECT_EQ(s.EncapStats.IPBytesTx, 1003);
  EXPECT_EQ(s.EncapStats.SPBytesRx, 1004);
  EXPECT_EQ(s.EncapStats.ModbusCRCerr, 1005);
  EXPECT_EQ(s.EncapStats.SPBytesTx, 1006);
  EXPECT_EQ(s.EncapStats.IPMsgsRx, 1007);
  EXPECT_EQ(s.EncapStats.DroppedIPMsgs, -7);
  EXPECT_EQ(s.NetworkStats.WanStatus, 1009);
  EXPECT_EQ(s.NetworkStats.VpnStatus, 1010);
  EXPECT_EQ(TrimZeros(s.DeviceStats.RadioFwVer), "M0F.670006");
  EXPECT_EQ(TrimZeros(s.DeviceStats.PhoneNo), "+15555550123");
  EXPECT_EQ(TrimZeros(s.DeviceStats.ImeiNo), "356938035643809");
  EXPECT_EQ(TrimZeros(s.DeviceStats.FirmwareCarrier), "GENERIC");
  EXPECT_EQ(TrimZeros(s.DeviceStats.SerialNoOWL), "RL5021340012");
  EXPECT_EQ(s.FirmwareStats.Major, 4);
  EXPECT_EQ(s.FirmwareStats.Minor, 2);
  EXPECT_EQ(s.FirmwareStats.Build, 17);
  EXPECT_EQ(s.FirmwareStats.Type, 1);
  EXPECT_EQ(s.CellularStats.SignalLevel, -85);
  EXPECT_EQ(TrimZeros(s.CellularStats.ConnType), "LTE");
  EXPECT_EQ(TrimZeros(s.CellularStats.NetworkName), "Carrier");
  EXPECT_EQ(s.SystemStats.ServSts, 250);
  EXPECT_EQ(s.SystemStats.DomainServ, 251);
  EXPECT_EQ(s.SystemStats.RoamSts, 252);
  EXPECT_EQ(s.SystemStats.ServMode, 253);
  EXPECT_EQ(s.SystemStats.SimSts, 254);
}

TEST(SharedStat, ShortInputReadsMissingBytesAsZero) {
  Bytes b = SampleRecord();
  b.resize(170);  // ends two bytes into ConnType
  const RldSharedStat s = DecodeSharedStat(b);
  EXPECT_EQ(s.FirmwareStats.Type, 1);
  EXPECT_EQ(s.CellularStats.SignalLevel, -85);
  EXPECT_EQ(TrimZeros(s.CellularStats.ConnType), "LT");
  EXPECT_EQ(TrimZeros(s.CellularStats.NetworkName), "");
  EXPECT_EQ(s.SystemStats.SimSts, 0);
  EXPECT_EQ(DecodeSharedStat({}).EncapStats.DroppedSerialMsgs, 0);
}

TEST(SharedStat, TrimZerosTakesZeroBytesFromBothEndsOnly) {
  // The first non-zero byte is at index 2 and the last at index 4, so three bytes remain, the zero
  // between the letters included. The expected string needs its explicit length 3, or it would end
  // at that zero.
  const std::uint8_t inner[] = {0, 0, 'a', 0, 'b', 0, 0};
  EXPECT_EQ(TrimZeros(inner), std::string("a\0b", 3));
  const std::uint8_t none[] = {0, 0, 0};
  EXPECT_EQ(TrimZeros(none), "");
  EXPECT_EQ(TrimZeros({}), "");
}

class DeviceStatsFile : public testing::DeviceTest {};

// An empty file: nothing to read, every field zero.
TEST_F(DeviceStatsFile, MissingFileIsCreatedEmptyAndReadsZero) {
  // Only the file is created on demand, not its folder, so the folder has to be there first.
  fs::create_directories(Dev("/tmp"));
  const RldSharedStat s = GetDeviceStats();
  EXPECT_EQ(s.CellularStats.SignalLevel, 0);
  EXPECT_EQ(TrimZeros(s.DeviceStats.ImeiNo), "");
  struct stat st {};
  ASSERT_EQ(::stat(Dev("/tmp/SerEncapStat").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~::umask(::umask(0)));
}

TEST_F(DeviceStatsFile, ReadsWholeAndShortFilesWithoutReadingPastTheirEnd) {
  const Bytes full = SampleRecord();
  // 221 is the whole record, 170 ends inside ConnType, and 3 ends inside the very first integer.
  // The smallest size comes last, which the size check after the loop relies on.
  for (std::size_t size : {sharedStatSize, std::size_t{170}, std::size_t{3}}) {
    SCOPED_TRACE(size);
    testing::WriteFile(Dev("/tmp/SerEncapStat"), std::string(full.begin(), full.begin() + size));
    const RldSharedStat s = GetDeviceStats();
    const RldSharedStat want = DecodeSharedStat(std::span(full.data(), size));
    EXPECT_EQ(s.CellularStats.SignalLevel, want.CellularStats.SignalLevel);
    EXPECT_EQ(TrimZeros(s.CellularStats.NetworkName), TrimZeros(want.CellularStats.NetworkName));
    EXPECT_EQ(s.SystemStats.SimSts, want.SystemStats.SimSts);
    EXPECT_EQ(s.EncapStats.DroppedSerialMsgs, want.EncapStats.DroppedSerialMsgs);
  }
  // The file is left as it was.
  EXPECT_EQ(testing::ReadFile(Dev("/tmp/SerEncapStat")).size(), 3u);
}

// The device rewrites the record in place: a read while it is shortened
// gets fewer bytes (read as zero), never a signal that ends the agent.
TEST_F(DeviceStatsFile, ARecordShortenedWhileItIsReadEndsNothing) {
  const Bytes full = SampleRecord();
  const std::string path = Dev("/tmp/SerEncapStat");
  testing::WriteFile(path, std::string(full.begin(), full.end()));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Opened without O_CREAT: the writer changes the existing file in place, so the reader meets
    // the shortened file itself and not a replacement.
    const int fd = ::open(path.c_str(), O_WRONLY);
    while (!done) {
      (void)::ftruncate(fd, 0);
      (void)::pwrite(fd, full.data(), full.size(), 0);
    }
    ::close(fd);
  });
  // Counts the reads that got as far as the signal level at offset 164. A read that met the
  // emptied file gives 0 instead of -85 and is not counted, which is allowed; with no full read at
  // all the test would have proved nothing.
  int whole = 0;
  for (int i = 0; i < 20000; ++i)
    whole += GetDeviceStats().CellularStats.SignalLevel == DecodeSharedStat(full).CellularStats.SignalLevel;
  done = true;
  // Joined before the locals go away: the writer uses them by reference, and destroying a
  // std::thread that is still joinable ends the process.
  writer.join();
  EXPECT_GT(whole, 0);
}

TEST_F(DeviceStatsFile, UnopenableFileReadsZeroAndIsLogged) {
  // No /tmp folder in the device tree: the file cannot be created.
  const RldSharedStat s = GetDeviceStats();
  EXPECT_EQ(s.CellularStats.SignalLevel, 0);
  EXPECT_NE(Log().find("Could not access file " + Dev("/tmp/SerEncapStat").string() + ": open "), std::string::npos)
      << Log();
}

}  // namespace
}  // namespace sys
