// The usage tool's figures, one per line, and the cellular statistics made
// from them.
#include "cell/cell.h"
#include "fuzz/fuzz.h"
#include "msg/json.h"
#include "sys/device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const auto details = cell::ParseLinkDetails(text, 1'700'000'000);
  (void)cell::ParseInt64(text);
  sys::RldSharedStat shared;
  (void)msg::WriteJson(cell::MakeCellData(shared, details).ToJson());
  return 0;
}
