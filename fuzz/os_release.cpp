// /etc/os-release and its quoted values.
#include "fuzz/fuzz.h"
#include "sys/osRelease.h"

// Runs both parsers over the same text and checks nothing beyond their returning normally.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  (void)sys::ParseOsRelease(text);
  (void)sys::UnquoteLiteral(text);
  return 0;
}
