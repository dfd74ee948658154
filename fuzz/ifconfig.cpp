// The output of ifconfig.
#include "fuzz/fuzz.h"
#include "sys/ifconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)sys::ParseIfconfig(fuzz::Text(data, size));
  return 0;
}
