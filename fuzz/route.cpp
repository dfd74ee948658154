// The output of route -n.
#include "fuzz/fuzz.h"
#include "sys/route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)sys::ParseRouteTable(fuzz::Text(data, size));
  return 0;
}
