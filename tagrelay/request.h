// Answers one received Modbus request from the register tables.
#pragma once

#include <modbus/modbus.h>

#include <cstdint>

#include "registers.h"

namespace tagrelay {

// Answers the request req (length bytes, as received by modbus_receive).
// Registers are reached only through the mapping record's access callbacks;
// a callback answering none (or no callback) makes the registers missing,
// answered with the illegal-data-address exception. Holding-register writes
// are stored, then the write callback runs with flag 1, then the answer is
// sent. Malformed quantities or byte counts get the illegal-data-value
// exception; nothing outside the tables is read or written.
// Returns what libmodbus returns for the answer (-1 on a send failure).
int VirtualReply(modbus_t* ctx, const uint8_t* req, int length, const VirtualMapping& virt);

}  // namespace tagrelay
