// The configuration tool's dump of the settings: the generated lines of a
// parsed configuration parse back to it.
#include "cfg/generator.h"
#include "cfg/parser.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = cfg::Parse(fuzz::Text(data, size));
  if (!parsed) return 0;
  const cfg::GeneratedLines lines = cfg::Generate(*parsed);
  auto again = cfg::Parse(lines.publicLines + lines.privateLines);
  if (!again) fuzz::Fail("generated lines do not parse: " + again.error().message);
  if (*again != *parsed) fuzz::Fail("generated lines parse to another configuration");
  return 0;
}
