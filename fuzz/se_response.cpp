// The VPN bridge's HTTP responses as the administration client assembles
// them.  The outcome must not depend on how the bytes are cut into chunks:
// the first byte chooses the chunk size, the rest is the response.
#include <optional>

#include "fuzz/fuzz.h"
#include "softether/softEtherProtocol/response.h"

using namespace softEtherProtocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  if (in.empty()) return 0;
  const std::size_t step = static_cast<unsigned char>(in[0]) % 64 + 1;
  in.remove_prefix(1);
  responseAssembler whole;
  auto a = whole.Feed(in);
  responseAssembler pieces;
  std::optional<utils::Expected<Pack>> b;
  for (std::size_t pos = 0; pos < in.size() && !b; pos += step) b = pieces.Feed(in.substr(pos, step));
  if (a.has_value() != b.has_value()) fuzz::Fail("completion depends on the chunking");
  if (a && (a->has_value() != b->has_value() || (*a && **a != **b) ||
            (!*a && a->error().message != b->error().message)))
    fuzz::Fail("outcome depends on the chunking");
  return 0;
}
