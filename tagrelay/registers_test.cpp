#include "registers.h"

#include <gtest/gtest.h>

#include <vector>

#include "device/rld.h"

namespace tagrelay {
namespace {

// A Modbus TCP request: 7-byte header, then the PDU.
std::vector<uint8_t> Request(std::vector<uint8_t> pdu) {
  std::vector<uint8_t> req(7 + pdu.size());
  const uint8_t header[7] = {0, 1, 0, 0, 0, static_cast<uint8_t>(pdu.size() + 1), 1};
  std::copy(header, header + 7, req.begin());
  std::copy(pdu.begin(), pdu.end(), req.begin() + 7);
  return req;
}

bool Allows(int socket, const std::vector<uint8_t>& req) {
  return SmsLockAllows(socket, req.data(), static_cast<int>(req.size()), 7);
}

struct LockCase {
  const char* name;
  std::vector<uint8_t> pdu;
  bool concerned;  // takes the lock when free, refused when another holds it
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class SmsLockTest : public ::testing::TestWithParam<LockCase> {
 protected:
  void SetUp() override { FreeSmsLock(); }
  void TearDown() override { FreeSmsLock(); }
};

TEST_P(SmsLockTest, TakesAndRefusesOnlyConcernedRequests) {
  const LockCase& c = GetParam();
  auto req = Request(c.pdu);
  ASSERT_TRUE(Allows(7, req));
  if (c.concerned) {
    EXPECT_EQ(smsWriteLock.holder, 7);
    EXPECT_EQ(smsWriteLock.first, 2);
    EXPECT_EQ(smsWriteLock.last, 154);
    EXPECT_TRUE(Allows(7, req)) << "the holder goes on";
    EXPECT_FALSE(Allows(8, req)) << "another socket is refused";
  } else {
    EXPECT_EQ(smsWriteLock.holder, 0);
    EXPECT_EQ(smsWriteLock.first, 0);
    Allows(9, Request({0x06, 0, 4, 0, 1}));  // someone else holds the lock
    EXPECT_TRUE(Allows(7, req));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SmsLockTest,
    ::testing::Values(
        LockCase{"ReadHolding", {0x03, 0, 2, 0, 10}, false},
        LockCase{"ReadInput", {0x04, 0, 2, 0, 10}, false},
        LockCase{"ResetDiagnosticsWithOne", {0x06, 0, 0, 0, 1}, false},
        LockCase{"HrZeroWithTwoReachesTheRange", {0x06, 0, 0, 0, 2}, true},
        LockCase{"NumberCount", {0x06, 0, 4, 0, 0}, true},
        LockCase{"TextBlock", {0x10, 0, 3, 0, 82, 164}, true},
        LockCase{"MultipleBeforeRange", {0x10, 0, 0, 0, 1, 2, 0, 0}, false},
        LockCase{"StartAbove156", {0x06, 0, 157, 0, 1}, false},
        LockCase{"RebootModule", {0x06, 0, 146, 0, 1}, true},
        LockCase{"OnlyLowAddressByteCounts", {0x06, 1, 4, 0, 1}, true},
        LockCase{"MaskWrite", {0x16, 0, 10, 0xFF, 0xFF, 0, 0}, true},
        LockCase{"WriteAndReadIntoTheRange", {0x17, 0, 0, 0, 1, 0, 5, 0, 1, 2, 0x5A, 0x5A}, true},
        LockCase{"WriteAndReadBeforeTheRange", {0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0x5A, 0x5A}, false},
        LockCase{"WriteCoilAboveRange", {0x05, 0, 200, 0xFF, 0}, false},
        LockCase{"WriteCoilInRange", {0x05, 0, 10, 0, 0}, true},
        LockCase{"FunctionAbove23", {0x2B, 0, 10, 0, 1}, false},
        LockCase{"ReportServerId", {0x11, 0, 10, 0, 1}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmsLock, UnknownHeaderLengthProceeds) {
  FreeSmsLock();
  auto req = Request({0x06, 0, 4, 0, 1});
  EXPECT_TRUE(SmsLockAllows(7, req.data(), static_cast<int>(req.size()), -1));
  EXPECT_EQ(smsWriteLock.holder, 0);
}

TEST(InputRegisters, GroupsRefreshOnlyFromTheirFirstRegister) {
  uint8_t d[RLD_DIAGNOSTIC_SIZE];
  for (int i = 0; i < RLD_DIAGNOSTIC_SIZE; ++i) d[i] = static_cast<uint8_t>(0x80 + i);
  std::vector<uint16_t> ir(kInputRegisters, 0xAAAA);

  StoreDiagnosticGroups(d, ir.data(), 5, 39);  // IR5-IR43, starts inside IR4-9
  EXPECT_EQ(ir[5], 0xAAAA);
  EXPECT_EQ(ir[9], 0xAAAA);
  EXPECT_EQ(ir[10], 0x8A);
  EXPECT_EQ(ir[15], 0x9190);  // bytes 14-17, high half
  EXPECT_EQ(ir[44], 0xAAAA);  // beyond the read

  StoreDiagnosticGroups(d, ir.data(), 0, kInputRegisters);
  EXPECT_EQ(ir[0], 0xFF80);   // sign-extended
  EXPECT_EQ(ir[3], 0x83);     // unsigned byte
  EXPECT_EQ(ir[42], 0xCBCA);  // bytes 74-75
  EXPECT_EQ(ir[44], 0xD3D2);  // bytes 82-83
  EXPECT_EQ(ir[46], 0xC7C6);  // bytes 70-71
  EXPECT_EQ(ir[48], 0xCFCE);  // bytes 78-79
  EXPECT_EQ(ir[50], 0xD6D7);  // text, first byte high
  EXPECT_EQ(ir[81], 0x14);    // byte 148
  EXPECT_EQ(ir[82], 0xAAAA);  // not from the record
}

TEST(SendRecord, TakesOnlyTheCountedNumbers) {
  std::vector<uint16_t> hr(kHoldingRegisters, 0);
  hr[kHrSendField] = 0x0102;
  hr[kHrNumberCount] = 2;
  hr[kHrText] = 0x4142;
  for (int r = kHrNumbers; r <= kHrLastNumber; ++r) hr[r] = static_cast<uint16_t>(0x3030 + r);
  uint8_t record[RLD_SMS_SEND_SIZE];
  BuildSendRecord(hr.data(), record);
  EXPECT_EQ(record[0], 0x02);
  EXPECT_EQ(record[1], 0x01);
  EXPECT_EQ(record[2], 2);
  EXPECT_EQ(record[4], 0x41);
  EXPECT_EQ(record[5], 0x42);
  EXPECT_EQ(record[164], 0x30);
  EXPECT_EQ(record[165], 0x30 + kHrNumbers);
  EXPECT_EQ(record[164 + 24 + 23], 0x30 + kHrNumbers + 23);
  for (int i = 164 + 48; i < RLD_SMS_SEND_SIZE; ++i) EXPECT_EQ(record[i], 0) << i;
}

}  // namespace
}  // namespace tagrelay
