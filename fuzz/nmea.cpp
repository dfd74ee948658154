// The GPS receiver's sentences, one line each.  Only GGA and RMC sentences
// of the GP talker yield anything: a GGA a fix with its time, an RMC a time
// with its date.
#include "fuzz/fuzz.h"
#include "gps/nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::Text(data, size);
  auto s = gps::parseSentence(line);
  if (!s) return 0;
  const bool any = s->fix || s->time || s->date;
  if (any && !line.starts_with("$GP")) fuzz::Fail("a part from a line that is not a $GP sentence");
  if (s->fix && !(s->time && !s->date && s->type == "GGA")) fuzz::Fail("a fix without its time");
  if (s->date && !(s->time && !s->fix && s->type == "RMC")) fuzz::Fail("a date without its time");
  if (s->date && (s->date->Year < 1901 || s->date->Year > 2099)) fuzz::Fail("a year outside two digits");
  return 0;
}
