// Proof that coverage guidance works (scripts/fuzz 60 planted): aborts on a
// 4-byte magic value behind a length field, which random mutation alone
// would take about 2^32 tries to hit.
#include <cstring>

#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t length = data[0];
  if (length < 8 || size < 1 + length + 4) return 0;
  std::uint32_t magic;
  std::memcpy(&magic, data + 1 + length, sizeof magic);
  if (magic == 0x5a46e3b1) fuzz::Fail("planted check reached");
  return 0;
}
