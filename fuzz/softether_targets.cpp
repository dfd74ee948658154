// Fuzz entries for the bridge administration client's decoders of what the
// bridge sends: the pack decoder and the HTTP response assembler.
#include <string>

#include "fuzz/driver.h"
#include "softether/softEtherProtocol/pack.h"
#include "softether/softEtherProtocol/response.h"

namespace {

using fuzz::Fail;
using fuzz::Register;
using fuzz::Target;
using namespace softEtherProtocol;

std::string U32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A decoded pack that holds only kinds the encoder writes unchanged must
// come back the same after encoding.
void PackDecoder(std::string_view in) {
  auto p = deserializeData(in);
  if (!p) return;
  (void)PackText(*p);
  for (const auto& [name, e] : *p)
    if (e.type == typeUString || e.type > typeString) return;
  auto bytes = serialize(*p);
  if (!bytes) Fail("decoded pack does not encode: " + bytes.error().message);
  auto back = deserializeData(*bytes);
  if (!back || *back != *p) Fail("pack changed in a round trip");
}

// The outcome must not depend on how the bytes are cut into chunks: the
// first byte chooses the chunk size, the rest is the response.
void ResponseAssembler(std::string_view in) {
  if (in.empty()) return;
  const std::size_t step = static_cast<unsigned char>(in[0]) % 64 + 1;
  in.remove_prefix(1);
  responseAssembler whole;
  auto a = whole.Feed(in);
  responseAssembler pieces;
  std::optional<utils::Expected<Pack>> b;
  for (std::size_t pos = 0; pos < in.size() && !b; pos += step) b = pieces.Feed(in.substr(pos, step));
  if (a.has_value() != b.has_value()) Fail("completion depends on the chunking");
  if (a && (a->has_value() != b->has_value() || (*a && **a != **b) ||
            (!*a && a->error().message != b->error().message)))
    Fail("outcome depends on the chunking");
}

const std::vector<std::string> kPackSeeds = {
    U32(1) + U32(14) + "function_name" + U32(2) + U32(1) + U32(5) + "Flush",
    U32(2) + U32(6) + "Ports" + U32(0) + U32(2) + U32(443) + U32(992) + U32(8) + "Enables" + U32(0) + U32(2) + U32(1) +
        U32(0),
    U32(1) + U32(12) + "AccountName" + U32(3) + U32(1) + U32(4) + std::string("abc\0", 4),
    U32(1) + U32(14) + "ConnectedTime" + U32(4) + U32(1) + U32(0) + U32(60),
};
const std::vector<std::string> kPackDict = {U32(0), U32(1), U32(2), U32(3), U32(4), U32(0xFFFFFFFF)};

std::vector<std::string> ResponseSeeds() {
  std::vector<std::string> out;
  for (const auto& body : kPackSeeds)
    out.push_back("\x07HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body + "extra");
  out.push_back("\x01HTTP/1.1 403 Forbidden\r\n\r\n");
  return out;
}

const bool kPack = Register(Target{"se_pack", kPackSeeds, kPackDict, 4096, PackDecoder});
const bool kResponse = Register(Target{"se_response", ResponseSeeds(),
                                       {"\r\n", "\r", "\n", "Content-Length: ", "200", ": "}, 4096, ResponseAssembler});

}  // namespace
