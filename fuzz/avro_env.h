// What the Avro targets share: the stream schemas loaded once, and the check
// that a decoded record re-encodes stably.
#pragma once

#include "avro/codec.h"
#include "avro/record.h"

namespace fuzz {

// Loads the stream schemas (once per process) with a quiet logger.
void AvroEnv();

// A decoded record encodes, its encoding decodes, and that encodes to the
// same bytes.
void CheckStable(const avro::Record& r, const avro::Codec& codec);

}  // namespace fuzz
