// The output of ifconfig, and the block matcher against the regular
// expression it stands for (on ASCII text: the expression's case folding
// also lets a few non-ASCII letters stand for k and s, which ifconfig never
// prints).
#include <re2/re2.h>

#include <array>
#include <cstdlib>

#include "fuzz/fuzz.h"
#include "sys/ifconfig.h"

namespace {

const RE2& Pattern() {
  static const RE2 re(
      R"((?ims)^([A-z]*\d).* HWaddr\s+([A-z0-9:]*).*inet addr:([0-9.]+).* Mask:([0-9.]+).* RX packets:([0-9.]+).*errors:([0-9.]+).* TX packets:([0-9.]+).*errors:([0-9.]+).* RX bytes:([0-9.]+) .* TX bytes:([0-9.]+))");
  return re;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  (void)sys::ParseIfconfig(text);
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return 0;
  std::array<re2::StringPiece, 11> g;
  const bool want = Pattern().Match(text, 0, text.size(), RE2::UNANCHORED, g.data(), static_cast<int>(g.size()));
  const auto got = sys::MatchInterfaceBlock(text);
  if (got.has_value() != want) std::abort();
  if (want)
    for (size_t i = 0; i < g.size(); ++i)
      if ((*got)[i].data() != g[i].data() || (*got)[i].size() != g[i].size()) std::abort();
  return 0;
}
