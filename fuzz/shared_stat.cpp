// The shared statistics record the radio daemon writes (any length: a short
// file reads as zeros), and the cellular statistics made from it.
#include <span>

#include "cell/cell.h"
#include "fuzz/fuzz.h"
#include "msg/json.h"
#include "sys/device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto s = sys::DecodeSharedStat(std::span(data, size));
  (void)msg::WriteJson(cell::MakeCellData(s, cell::LinkDetails{}).ToJson());
  (void)sys::TrimZeros(s.DeviceStats.SerialNoOWL);
  (void)sys::TrimZeros(s.DeviceStats.RadioFwVer);
  return 0;
}
