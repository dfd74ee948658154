#pragma once
// The codec table: every schema compiled by Initialize, keyed by full name,
// each with its own lock held while encoding.  A thin layer over Avro C:
// it validates every datum before Avro C decodes it (Avro C itself accepts
// out-of-range enum indexes and allocates whatever length a datum claims),
// applies field defaults from the schema JSON (Avro C drops them), and
// takes Avro C's one process-wide error text under a lock.
#include <avro.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace avro {

struct Codec {
  std::string fullName;
  avro_schema_t schema = nullptr;
  avro_value_iface_t* iface = nullptr;
  // The record's field defaults from its schema JSON, by field index.
  std::vector<std::optional<nlohmann::json>> defaults;
  std::mutex lock;

  Codec() = default;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  ~Codec();

  // A new value of this schema with the defaults applied.
  utils::Expected<avro_value_t> NewValue() const;
  // Decodes one datum from the start of `data` (bytes after it are
  // ignored) into a new value.
  utils::Expected<avro_value_t> Decode(std::string_view data) const;
  // Encodes a value of this schema, holding the codec's lock.
  utils::Expected<std::string> Encode(const avro_value_t& value);
};

// Appends the envelope schema to `schemaTexts`, inlines named types between
// the schemas and compiles each into the table.  The first failure stops it;
// codecs compiled before it stay registered.
utils::Status Initialize(std::vector<std::string> schemaTexts);

// The codec registered under `fullName`, or null.
Codec* FindCodec(std::string_view fullName);

// The inlining pass alone: full name -> schema text with the other schemas'
// declarations placed where their full names are used as types.
utils::Expected<std::vector<std::pair<std::string, std::string>>> InlineSchemas(
    const std::vector<std::string>& schemaTexts);

// Checks that `data` starts with one well-formed datum of `schema` (lengths
// within the input, enum indexes and union branches within the schema) and
// gives that datum's length.
utils::Expected<size_t> ValidateDatum(avro_schema_t schema, std::string_view data);

// The full name of a value's schema ("namespace.name"; the name alone
// without a namespace).
std::string SchemaFullName(avro_schema_t schema);

// Runs an Avro C call that may fail and takes its error text at once, under
// the one lock that guards Avro C's process-wide error buffer.
template <class F>
utils::Status AvroCall(F&& call);
std::mutex& AvroErrorLock();

template <class F>
utils::Status AvroCall(F&& call) {
  std::lock_guard lk(AvroErrorLock());
  if (call() == 0) return {};
  const char* text = avro_strerror();
  return utils::Fail(text && *text ? text : "avro: operation failed");
}

// A value's JSON text (for log lines).
std::string ValueText(const avro_value_t& value);

}  // namespace avro
