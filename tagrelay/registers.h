// The register tables of tagrelay: input registers filled from the device's
// diagnostic record and received SMS, holding registers whose writes drive
// the SMS and maintenance actions, and the lock that keeps the SMS registers
// to one client connection while a message is composed.
#pragma once

#include <modbus/modbus.h>

#include <cstdint>

namespace tagrelay {

inline constexpr int kHoldingRegisters = 148;
inline constexpr int kInputRegisters = 200;

// Holding registers with an action.
inline constexpr int kHrResetDiagnostics = 0;
inline constexpr int kHrReadSms = 1;
inline constexpr int kHrSendSms = 2;
inline constexpr int kHrSendField = 3;
inline constexpr int kHrNumberCount = 4;
inline constexpr int kHrText = 5;
inline constexpr int kHrNumbers = 85;
inline constexpr int kHrLastNumber = 144;
inline constexpr int kHrClearSms = 145;
inline constexpr int kHrRebootModule = 146;
inline constexpr int kHrTunnelInhibit = 147;
inline constexpr int kMaxNumbers = 5;
inline constexpr int kRegistersPerNumber = 12;

// First input register of the SMS read area; registers from kIrUnused up to
// it are always 0.
inline constexpr int kIrUnused = 82;
inline constexpr int kIrSms = 92;

using InputAccessFn = uint16_t* (*)(modbus_mapping_t*, int address, int count);
using HoldingAccessFn = uint16_t* (*)(modbus_mapping_t*, int address, int count);
using HoldingTriggerFn = void (*)(modbus_mapping_t*, void* unused, int address, int count, int flag);

// How requests reach the registers: the tables plus one access callback per
// table (none: the table has no registers) and the holding-register write
// callback. Coils and discrete inputs have no callbacks.
struct VirtualMapping {
  modbus_mapping_t* mapping = nullptr;
  void* coilAccess = nullptr;
  void* coilTrigger = nullptr;
  void* discreteAccess = nullptr;
  void* discreteTrigger = nullptr;
  InputAccessFn inputAccess = nullptr;
  void* inputTrigger = nullptr;
  HoldingAccessFn holdingAccess = nullptr;
  HoldingTriggerFn holdingTrigger = nullptr;
};

// Creates the tables (148 holding, 200 input registers) and the mapping
// record with tagrelay's callbacks. False when the tables cannot be made.
bool CreateVirtualMapping(VirtualMapping& virt);
void FreeVirtualMapping(VirtualMapping& virt);

// Stores into ir the groups of the diagnostic record d (149 bytes) whose
// first register lies in [first, first + count); other registers keep their
// values.
void StoreDiagnosticGroups(const uint8_t* d, uint16_t* ir, int first, int count);

// Stores a received SMS record s (216 bytes) into IR92-IR199.
void StoreSmsRecord(const uint8_t* s, uint16_t* ir);

// Builds the 284-byte send record from the holding registers hr.
void BuildSendRecord(const uint16_t* hr, uint8_t* record);

}  // namespace tagrelay

extern "C" {

// The SMS lock: holder socket (0 = free) and the locked register range.
struct SmsWriteLock {
  int32_t holder;
  uint16_t first;
  uint16_t last;
};
extern SmsWriteLock smsWriteLock;

uint16_t* mbInputRegisterAccess(modbus_mapping_t* mapping, int address, int count);
uint16_t* mbHoldingRegisterAccess(modbus_mapping_t* mapping, int address, int count);
void mbHoldingRegisterTrigger(modbus_mapping_t* mapping, void* unused, int address, int count, int flag);
}

namespace tagrelay {

void FreeSmsLock();

// The lock check for one received request (req of length bytes, PDU after
// headerLength bytes) from client socket. Takes the lock when it is free and
// the request writes the SMS registers. False: another socket holds it.
bool SmsLockAllows(int socket, const uint8_t* req, int length, int headerLength);

}  // namespace tagrelay
