#include "request.h"

#include <algorithm>
#include <array>

namespace tagrelay {
namespace {

class Request {
 public:
  Request(const uint8_t* pdu, int size) : pdu_(pdu), size_(size) {}
  bool Has(int bytes) const { return size_ >= bytes; }
  int Byte(int i) const { return pdu_[i]; }
  int Word(int i) const { return pdu_[i] << 8 | pdu_[i + 1]; }

 private:
  const uint8_t* pdu_;
  int size_;
};

bool InRange(int value, int low, int high) { return value >= low && value <= high; }

// Answers a write after its values were stored and its actions ran: the
// answer of a write only echoes the request, so libmodbus builds it against
// a scratch copy of the tables and the stored values (which the actions may
// have changed) stay as they are.
int ReplyToWrite(modbus_t* ctx, const uint8_t* req, int length, const modbus_mapping_t& mapping) {
  static std::array<uint16_t, kHoldingRegisters> scratchRegisters;
  std::copy_n(mapping.tab_registers, std::min(mapping.nb_registers, kHoldingRegisters), scratchRegisters.begin());
  modbus_mapping_t scratch = mapping;
  scratch.nb_registers = std::min(mapping.nb_registers, kHoldingRegisters);
  scratch.tab_registers = scratchRegisters.data();
  return modbus_reply(ctx, req, length, &scratch);
}

int Exception(modbus_t* ctx, const uint8_t* req, unsigned code) { return modbus_reply_exception(ctx, req, code); }

void StoreWords(uint16_t* dst, const Request& r, int offset, int count) {
  for (int i = 0; i < count; ++i) dst[i] = static_cast<uint16_t>(r.Word(offset + 2 * i));
}

}  // namespace

int VirtualReply(modbus_t* ctx, const uint8_t* req, int length, const VirtualMapping& virt) {
  int offset = modbus_get_header_length(ctx);
  if (offset < 0 || length <= offset) return 0;
  Request r(req + offset, length - offset);
  modbus_mapping_t* mapping = virt.mapping;
  auto holding = [&](int address, int count) {
    return virt.holdingAccess != nullptr ? virt.holdingAccess(mapping, address, count) : nullptr;
  };
  auto trigger = [&](int address, int count) {
    if (virt.holdingTrigger != nullptr) virt.holdingTrigger(mapping, nullptr, address, count, 1);
  };

  switch (r.Byte(0)) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
      if (!r.Has(5) || !InRange(r.Word(3), 1, MODBUS_MAX_READ_BITS)) {
        return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
      }
      return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);

    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS: {
      if (!r.Has(5) || !InRange(r.Word(3), 1, MODBUS_MAX_READ_REGISTERS)) {
        return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
      }
      bool input = r.Byte(0) == MODBUS_FC_READ_INPUT_REGISTERS;
      uint16_t* registers = input ? (virt.inputAccess != nullptr ? virt.inputAccess(mapping, r.Word(1), r.Word(3))
                                                                 : nullptr)
                                  : holding(r.Word(1), r.Word(3));
      if (registers == nullptr) return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
      return modbus_reply(ctx, req, length, mapping);
    }

    case MODBUS_FC_WRITE_SINGLE_COIL:
      if (!r.Has(5) || (r.Word(3) != 0 && r.Word(3) != 0xFF00)) {
        return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
      }
      return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);

    case MODBUS_FC_WRITE_MULTIPLE_COILS:
      if (!r.Has(6) || !InRange(r.Word(3), 1, MODBUS_MAX_WRITE_BITS) || r.Byte(5) != (r.Word(3) + 7) / 8 ||
          !r.Has(6 + r.Byte(5))) {
        return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
      }
      return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);

    case MODBUS_FC_WRITE_SINGLE_REGISTER: {
      if (!r.Has(5)) return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
      uint16_t* reg = holding(r.Word(1), 1);
      if (reg == nullptr) return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
      *reg = static_cast<uint16_t>(r.Word(3));
      trigger(r.Word(1), 1);
      return ReplyToWrite(ctx, req, length, *mapping);
    }

    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
      int count = r.Has(6) ? r.Word(3) : 0;
      if (!InRange(count, 1, MODBUS_MAX_WRITE_REGISTERS) || r.Byte(5) != 2 * count || !r.Has(6 + 2 * count)) {
        return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
      }
      uint16_t* regs = holding(r.Word(1), count);
      if (regs == nullptr) return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
      StoreWords(regs, r, 6, count);
      trigger(r.Word(1), count);
      return ReplyToWrite(ctx, req, length, *mapping);
    }

    case MODBUS_FC_MASK_WRITE_REGISTER: {
      if (!r.Has(7)) return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
      uint16_t* reg = holding(r.Word(1), 1);
      if (reg == nullptr) return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
      int andMask = r.Word(3);
      int orMask = r.Word(5);
      *reg = static_cast<uint16_t>((*reg & andMask) | (orMask & ~andMask));
      trigger(r.Word(1), 1);
      return ReplyToWrite(ctx, req, length, *mapping);
    }

    case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
      int readCount = r.Has(10) ? r.Word(3) : 0;
      int writeCount = r.Has(10) ? r.Word(7) : 0;
      if (!InRange(readCount, 1, MODBUS_MAX_WR_READ_REGISTERS) ||
          !InRange(writeCount, 1, MODBUS_MAX_WR_WRITE_REGISTERS) || r.Byte(9) != 2 * writeCount ||
          !r.Has(10 + 2 * writeCount)) {
        return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
      }
      uint16_t* regs = holding(r.Word(5), writeCount);
      if (regs == nullptr || holding(r.Word(1), readCount) == nullptr) {
        return Exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
      }
      StoreWords(regs, r, 10, writeCount);
      trigger(r.Word(5), writeCount);
      return ReplyToWrite(ctx, req, length, *mapping);
    }

    default:
      // Other functions (report server id, unknown codes) touch no table.
      return modbus_reply(ctx, req, length, mapping);
  }
}

}  // namespace tagrelay
