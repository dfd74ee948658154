/*
 * Loads the schemas once, with the log sent to /dev/null, and checks decoded records by encoding,
 * decoding and encoding again.
 */
#include "fuzz/avro_env.h"

#include <cstdio>
#include <memory>

#include "fuzz/fuzz.h"
#include "schema/schema.h"
#include "syslogger/syslogger.h"

namespace fuzz {

void AvroEnv() {
  static const bool done = [] {
    auto logger = std::make_unique<syslogger::LineLogger>();
    logger->out = std::fopen("/dev/null", "w");
    syslogger::InitLogger("fuzz", std::move(logger), false);
    if (!schema::Initialize()) Fail("schemas do not load");
    return true;
  }();
  (void)done;
}

// The two encodings are compared with each other, not with the bytes first decoded, so input that
// differs from the encoder's own form is no failure.
void CheckStable(const avro::Record& r, const avro::Codec& codec) {
  auto once = avro::RecordToBytes(r);
  if (!once) Fail("decoded record does not encode: " + once.error().message);
  auto back = avro::Record::Decode(codec, *once);
  if (!back) Fail("re-encoded record does not decode: " + back.error().message);
  auto twice = avro::RecordToBytes(*back);
  if (!twice || *twice != *once) Fail("record does not encode the same after a round trip");
}

}  // namespace fuzz
