// The VPN bridge's packs as its administration client decodes them, and the
// operations' results read from them.  A decoded pack that holds only kinds
// the encoder writes unchanged must come back the same after encoding.
#include "fuzz/fuzz.h"
#include "softether/softEtherProtocol/pack.h"
#include "softether/softEtherProtocol/softEther.h"

using namespace softEtherProtocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = deserializeData(fuzz::Text(data, size));
  if (!p) return 0;
  (void)PackText(*p);
  (void)result::Names(*p);
  (void)result::Links(*p);
  (void)result::Listeners(*p);
  (void)result::LocalBridges(*p);
  (void)result::FlushValue(*p);
  (void)result::UserStats(*p);
  for (const auto& [name, e] : *p)
    if (e.type == typeUString || e.type > typeString) return 0;
  auto bytes = serialize(*p);
  if (!bytes) fuzz::Fail("decoded pack does not encode: " + bytes.error().message);
  auto back = deserializeData(*bytes);
  if (!back || *back != *p) fuzz::Fail("pack changed in a round trip");
  return 0;
}
