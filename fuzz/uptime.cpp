// /proc/uptime.
#include "fuzz/fuzz.h"
#include "sys/system.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)sys::ParseUptime(fuzz::Text(data, size));
  return 0;
}
