#pragma once
// Body records: values of a compiled schema, built with the schema's
// defaults, set and read by field name.
#include <avro.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace avro {

struct Codec;

// Bytes, as opposed to text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// One field value as the program sets or reads it: null, a boolean, an
// integer (any Avro int or long), a floating-point number, text (a string
// or an enum symbol) or bytes.
class Value {
 public:
  using Variant = std::variant<std::nullptr_t, bool, int64_t, double, std::string, Bytes>;
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}

  const Variant& Get() const { return v_; }
  template <class T>
  const T* If() const { return std::get_if<T>(&v_); }
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  // The default text form: <nil>, true, 42, text, [1 2 3] for bytes.
  std::string String() const;
  bool operator==(const Value&) const = default;

 private:
  Variant v_;
};

// Field name -> value.
using Hash = std::map<std::string, Value>;

// A record value.  Copies share the value.  An empty Record is no record.
class Record {
 public:
  Record() = default;
  explicit operator bool() const { return bool(holder_); }

  // A new record of the codec's schema with its defaults applied.
  static utils::Expected<Record> New(const Codec& codec);
  // A record decoded from one datum of the codec's schema.
  static utils::Expected<Record> Decode(const Codec& codec, std::string_view data);

  // The full name of the record's schema.
  std::string FullName() const;
  // True when the schema has the field.
  bool Has(const std::string& name) const;
  // The field's value; fails when the schema lacks the field, when a record
  // being built has no value for it yet, or for a field of a complex type.
  utils::Expected<Value> Get(const std::string& name) const;
  // Sets one field; fails for an unknown field or a value that does not fit.
  utils::Status Set(const std::string& name, const Value& value);

  // The field's Avro value (nullopt when the schema lacks it), with unions
  // resolved to their current branch.
  std::optional<avro_value_t> Field(const std::string& name) const;
  // A record held inside this one (sharing its storage).
  Record Child(const avro_value_t& value) const;

  const avro_value_t& Raw() const { return value_; }
  // The record's JSON text, for log lines.
  std::string String() const;

 private:
  struct Holder;
  std::shared_ptr<Holder> holder_;
  avro_value_t value_{};
  bool root_ = false;
};

// The Avro binary encoding of a record of a registered schema, encoded
// under that schema's codec lock.
utils::Expected<std::string> RecordToBytes(const Record& record);

// The list's own text: "%d errors: %v".
std::string ErrorListText(const std::vector<utils::Error>& errors);

class RecordBuilder {
 public:
  // Without a record (unregistered schema) Set does nothing.
  RecordBuilder& Set(const std::string& name, const Value& value);
  RecordBuilder& SetAll(const Hash& values);
  // The record; with errors on the list, the error "%d errors: %v".
  utils::Expected<Record> Build() const;

 private:
  friend RecordBuilder NewRecordBuilder(const std::string& typeName);
  Record record_;
  std::vector<utils::Error> errors_;
};

RecordBuilder NewRecordBuilder(const std::string& typeName);

// Typed getters over a body record; failures are collected.
class RecordReader {
 public:
  explicit RecordReader(avro::Record record) : record_(std::move(record)) {}

  utils::Status Errors() const;
  bool HasErrors() const { return !errors_.empty(); }

  Value Get(const std::string& name);
  bool GetBool(const std::string& name, bool dflt);
  std::string GetByteArray(const std::string& name);
  std::string GetEnumValue(const std::string& name);
  int64_t GetInt(const std::string& name);
  int32_t GetInt32(const std::string& name);
  int64_t GetInt64(const std::string& name);
  std::map<std::string, std::string> GetMapOfString(const std::string& name);
  avro::Record GetRecord(const std::string& name);
  std::vector<avro::Record> GetSliceOfRecords(const std::string& name);
  std::vector<std::string> GetSliceOfString(const std::string& name);
  std::string GetString(const std::string& name);
  bool Has(const std::string& name) const { return record_.Has(name); }
  // The record read.
  const avro::Record& Record() const { return record_; }

 private:
  // The field's value, or nullopt after logging and listing the failure
  // (missing field); a null field gives nullopt without an error.
  std::optional<avro_value_t> Field(const std::string& name);

  avro::Record record_;
  std::vector<utils::Error> errors_;
};

}  // namespace avro
