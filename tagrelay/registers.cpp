#include "registers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "device/rld.h"
#include "log.h"

SmsWriteLock smsWriteLock = {0, 0, 0};

namespace tagrelay {
namespace {

constexpr uint16_t kLockFirst = 2;
constexpr uint16_t kLockLast = 154;
constexpr int kLockCheckEnd = 156;

// How a group of input registers is taken from the diagnostic record.
enum class Conversion : uint8_t {
  kSignedByte,    // one register, sign-extended
  kBytes,         // one unsigned byte per register
  kWord,          // one little-endian 16-bit value
  kDoubleWord,    // one little-endian 32-bit value, low half first
  kText,          // two bytes per register, first byte in the high half
};

struct Group {
  uint8_t first;      // first input register
  uint8_t registers;  // registers in the group
  uint8_t source;     // first byte in the diagnostic record
  Conversion conversion;
};

constexpr Group kGroups[] = {
    {0, 1, 0, Conversion::kSignedByte},  {1, 1, 1, Conversion::kSignedByte},  {2, 1, 2, Conversion::kSignedByte},
    {3, 1, 3, Conversion::kBytes},       {4, 6, 4, Conversion::kBytes},       {10, 4, 10, Conversion::kBytes},
    {14, 2, 14, Conversion::kDoubleWord}, {16, 2, 18, Conversion::kDoubleWord}, {18, 2, 22, Conversion::kDoubleWord},
    {20, 2, 26, Conversion::kDoubleWord}, {22, 2, 30, Conversion::kDoubleWord}, {24, 2, 34, Conversion::kDoubleWord},
    {26, 2, 38, Conversion::kDoubleWord}, {28, 2, 42, Conversion::kDoubleWord}, {30, 1, 46, Conversion::kWord},
    {31, 1, 48, Conversion::kWord},      {32, 1, 50, Conversion::kWord},      {33, 1, 52, Conversion::kWord},
    {34, 1, 54, Conversion::kWord},      {35, 1, 56, Conversion::kWord},      {36, 2, 58, Conversion::kDoubleWord},
    {38, 2, 62, Conversion::kDoubleWord}, {40, 1, 66, Conversion::kWord},      {41, 1, 68, Conversion::kWord},
    {42, 2, 74, Conversion::kDoubleWord}, {44, 2, 82, Conversion::kDoubleWord}, {46, 2, 70, Conversion::kDoubleWord},
    {48, 2, 78, Conversion::kDoubleWord}, {50, 12, 86, Conversion::kText},     {62, 9, 110, Conversion::kText},
    {71, 10, 128, Conversion::kText},    {81, 1, 148, Conversion::kBytes},
};

// The group starting at register index, or none.
const Group* GroupAt(int index) {
  static const auto table = [] {
    std::array<const Group*, kIrUnused> t{};
    for (const Group& g : kGroups) t[g.first] = &g;
    return t;
  }();
  return index >= 0 && index < kIrUnused ? table[index] : nullptr;
}

void StoreGroup(const Group& g, const uint8_t* d, uint16_t* ir) {
  const uint8_t* src = d + g.source;
  uint16_t* dst = ir + g.first;
  switch (g.conversion) {
    case Conversion::kSignedByte:
      dst[0] = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(src[0])));
      break;
    case Conversion::kBytes:
      for (int i = 0; i < g.registers; ++i) dst[i] = src[i];
      break;
    case Conversion::kWord:
      dst[0] = static_cast<uint16_t>(src[0] | src[1] << 8);
      break;
    case Conversion::kDoubleWord:
      dst[0] = static_cast<uint16_t>(src[0] | src[1] << 8);
      dst[1] = static_cast<uint16_t>(src[2] | src[3] << 8);
      break;
    case Conversion::kText:
      for (int i = 0; i < g.registers; ++i) dst[i] = static_cast<uint16_t>(src[2 * i] << 8 | src[2 * i + 1]);
      break;
  }
}

// Reads the diagnostic record with standard input closed, as the device
// library expects, and refreshes the groups the read starts. The duplicate
// that restores descriptor 0 is made at the first read and kept: nothing but
// this read changes what descriptor 0 is (the program holds it with /dev/null
// when started without it, so no socket takes it). A duplicate that is gone
// is made again from what descriptor 0 is then.
void RefreshInputRegisters(uint16_t* ir, int first, int count) {
  static int savedStdin = -1;
  if (savedStdin < 0) savedStdin = fcntl(0, F_DUPFD_CLOEXEC, 3);
  uint8_t d[RLD_DIAGNOSTIC_SIZE] = {};
  if (savedStdin >= 0) close(0);
  eipGetDiagnostic(d);
  if (savedStdin >= 0 && dup2(savedStdin, 0) < 0) {
    savedStdin = -1;
    // Nothing to restore from: /dev/null keeps descriptor 0 from sockets.
    int null = open("/dev/null", O_RDWR);
    if (null > 0) close(null);
  }
  StoreDiagnosticGroups(d, ir, first, count);
}

void ReadSms(modbus_mapping_t* mapping) {
  uint8_t s[RLD_SMS_READ_SIZE] = {};
  if (eipReadSms(s, 1) < 0) {
    mapping->tab_registers[kHrReadSms] = 0;
    log::Write(LOG_ERR, "Read SMS action failed");
    return;
  }
  StoreSmsRecord(s, mapping->tab_input_registers);
  mapping->tab_registers[kHrReadSms] = 0;
  log::Write(LOG_DEBUG, "Read SMS action successful");
}

void SendSms(modbus_mapping_t* mapping) {
  uint16_t* hr = mapping->tab_registers;
  if (hr[kHrNumberCount] > kMaxNumbers) {
    log::Write(LOG_ERR, "Send SMS action failed");
    return;
  }
  uint8_t record[RLD_SMS_SEND_SIZE];
  BuildSendRecord(hr, record);
  int rc = eipSendSms(record);
  std::fill(hr + kHrSendSms, hr + kHrLastNumber + 1, 0);
  FreeSmsLock();
  if (rc == -1) {
    log::Write(LOG_ERR, "Send SMS action failed");
  } else {
    log::Write(LOG_NOTICE, "Send SMS action successful");
  }
}

// Runs action when the register holds 1, then clears the register.
void RunOnOne(modbus_mapping_t* mapping, int reg, int (*action)(modbus_mapping_t*)) {
  if (mapping->tab_registers[reg] != 1) return;
  action(mapping);
  mapping->tab_registers[reg] = 0;
}

void RunAction(modbus_mapping_t* mapping, int reg) {
  switch (reg) {
    case kHrResetDiagnostics: RunOnOne(mapping, reg, eipResetDiagnostic); break;
    case kHrReadSms: ReadSms(mapping); break;
    case kHrSendSms: SendSms(mapping); break;
    case kHrClearSms: RunOnOne(mapping, reg, eipClearSms); break;
    case kHrRebootModule: RunOnOne(mapping, reg, eipRebootModule); break;
    case kHrTunnelInhibit: RunOnOne(mapping, reg, eipSetTunnelInhibit); break;
    default: break;
  }
}

// True when [address, address + count) lies in a table of size registers
// that starts at start.
bool InTable(int address, int count, int start, int size) {
  return address >= start && count >= 0 && static_cast<long>(address - start) + count <= size;
}

}  // namespace

void StoreDiagnosticGroups(const uint8_t* d, uint16_t* ir, int first, int count) {
  int end = std::min(first + count, kIrUnused);
  for (int i = std::max(first, 0); i < end; ++i) {
    if (const Group* g = GroupAt(i)) StoreGroup(*g, d, ir);
  }
}

void StoreSmsRecord(const uint8_t* s, uint16_t* ir) {
  for (int i = 0; i < RLD_SMS_READ_SIZE / 2; ++i) ir[kIrSms + i] = static_cast<uint16_t>(s[2 * i] << 8 | s[2 * i + 1]);
}

void BuildSendRecord(const uint16_t* hr, uint8_t* record) {
  std::memset(record, 0, RLD_SMS_SEND_SIZE);
  auto putLittle = [&](int offset, uint16_t v) {
    record[offset] = static_cast<uint8_t>(v);
    record[offset + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto putRegisters = [&](int offset, int firstRegister, int registers) {
    for (int i = 0; i < registers; ++i) {
      record[offset + 2 * i] = static_cast<uint8_t>(hr[firstRegister + i] >> 8);
      record[offset + 2 * i + 1] = static_cast<uint8_t>(hr[firstRegister + i]);
    }
  };
  int numbers = std::min<int>(hr[kHrNumberCount], kMaxNumbers);
  putLittle(0, hr[kHrSendField]);
  putLittle(2, hr[kHrNumberCount]);
  putRegisters(4, kHrText, kHrNumbers - kHrText);
  for (int j = 0; j < numbers; ++j) {
    putRegisters(164 + 2 * kRegistersPerNumber * j, kHrNumbers + kRegistersPerNumber * j, kRegistersPerNumber);
  }
}

bool CreateVirtualMapping(VirtualMapping& virt) {
  virt = VirtualMapping{};
  virt.mapping = modbus_mapping_new(0, 0, kHoldingRegisters, kInputRegisters);
  if (virt.mapping == nullptr) return false;
  virt.inputAccess = mbInputRegisterAccess;
  virt.holdingAccess = mbHoldingRegisterAccess;
  virt.holdingTrigger = mbHoldingRegisterTrigger;
  return true;
}

void FreeVirtualMapping(VirtualMapping& virt) {
  if (virt.mapping != nullptr) modbus_mapping_free(virt.mapping);
  virt = VirtualMapping{};
}

void FreeSmsLock() { smsWriteLock = SmsWriteLock{0, 0, 0}; }

bool SmsLockAllows(int socket, const uint8_t* req, int length, int headerLength) {
  if (headerLength < 0 || length < headerLength + 5) return true;
  const uint8_t* pdu = req + headerLength;
  switch (pdu[0]) {
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
    case MODBUS_FC_MASK_WRITE_REGISTER:
    case MODBUS_FC_WRITE_AND_READ_REGISTERS:
      break;
    default:
      return true;
  }
  // Only the low bytes of the start address and of the quantity (or value)
  // are looked at.  Write-and-read carries its read range there and the
  // range it writes after it: a write into the SMS registers is concerned
  // whichever range comes first, or another client could change a message
  // being composed.
  auto touches = [](int a, int q) {
    return std::max(a, static_cast<int>(kLockFirst)) <= std::min(kLockCheckEnd, a + q);
  };
  const bool writesRange = pdu[0] == MODBUS_FC_WRITE_AND_READ_REGISTERS && length >= headerLength + 9 &&
                           touches(pdu[6], pdu[8]);
  if (!touches(pdu[2], pdu[4]) && !writesRange) return true;
  if (smsWriteLock.holder == 0) {
    smsWriteLock = SmsWriteLock{socket, kLockFirst, kLockLast};
    return true;
  }
  return smsWriteLock.holder == socket;
}

}  // namespace tagrelay

using namespace tagrelay;

extern "C" uint16_t* mbInputRegisterAccess(modbus_mapping_t* mapping, int address, int count) {
  if (mapping->nb_input_registers == 0 || !InTable(address, count, mapping->start_input_registers, kInputRegisters)) {
    return nullptr;
  }
  int first = address - mapping->start_input_registers;
  RefreshInputRegisters(mapping->tab_input_registers, first, count);
  return mapping->tab_input_registers + first;
}

extern "C" uint16_t* mbHoldingRegisterAccess(modbus_mapping_t* mapping, int address, int count) {
  if (!InTable(address, count, mapping->start_registers, kHoldingRegisters)) return nullptr;
  return mapping->tab_registers + (address - mapping->start_registers);
}

extern "C" void mbHoldingRegisterTrigger(modbus_mapping_t* mapping, void* /*unused*/, int address, int count,
                                         int flag) {
  if (flag != 1 || count <= 0 || !InTable(address, count, mapping->start_registers, kHoldingRegisters)) return;
  int first = address - mapping->start_registers;
  for (int reg = first; reg < first + count; ++reg) RunAction(mapping, reg);
}
