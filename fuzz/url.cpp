// The manager URL from the settings.
#include "conn/url.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string s(fuzz::Text(data, size));
  (void)conn::ValidateUrl(s);
  if (auto u = conn::ParseWsUrl(s)) (void)u->HostPort();
  return 0;
}
