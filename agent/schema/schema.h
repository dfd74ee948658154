#pragma once
// Loading of the stream schemas into the Avro codec table at start-up.
#include "utils/error.h"

namespace schema {

// Reads every stream schema resource and compiles them, with the envelope,
// through avro::Initialize.
utils::Status Initialize();

}  // namespace schema
