// The masking of secrets on the written text of a message's data (what the
// agent logs of every message it reads or writes): on any value, read from
// any text the way a received message is read, masking the written text
// gives what masking the values and writing them gives.  The raw input
// itself is masked too, which must neither fail on JSON nor accept what is
// none.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz.h"
#include "msg/json.h"
#include "msg/secrets.h"

namespace {

void check(const nlohmann::json& v) {
  const std::string written = msg::WriteJson(v);
  const auto masked = msg::MaskJsonText(written);
  if (!masked) fuzz::Fail("the writer's own text not taken: " + written);
  if (*masked != msg::WriteJson(msg::MaskSecrets(v))) fuzz::Fail("masked text differs from masked values: " + written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  const auto raw = msg::MaskJsonText(in);
  // The parsers below stop at a NUL byte as at the text's end.
  const bool whole = in.find('\0') == std::string_view::npos;
  // Integers kept as integers, as the agent's own answers hold them.
  const auto exact = nlohmann::json::parse(in, nullptr, false);
  if (!exact.is_discarded()) {
    if (!raw && whole) fuzz::Fail("a JSON text refused");
    check(exact);
  }
  // As received: numbers as floats, bytes that are no UTF-8 kept as U+FFFD.
  if (auto received = msg::ReadJson(in)) {
    if (!raw && whole) fuzz::Fail("a JSON text refused");
    check(*received);
  }
  return 0;
}
