#include "avro/record.h"

#include "avro/codec.h"
#include "syslogger/syslogger.h"
#include "utils/format.h"

namespace avro {

struct Record::Holder {
  avro_value_t root{};
  // Fields of the root record that hold a value (set, defaulted or decoded).
  std::vector<bool> present;
  ~Holder() { avro_value_decref(&root); }
};

namespace {

const char* TypeName(const avro_value_t& v) {
  return avro_schema_type_name(avro_value_get_schema(const_cast<avro_value_t*>(&v)));
}

// A union's current branch; nullopt when none is selected.
std::optional<avro_value_t> Resolved(avro_value_t v) {
  while (avro_value_get_type(&v) == AVRO_UNION) {
    int disc = -1;
    if (avro_value_get_discriminant(&v, &disc) != 0 || disc < 0) return std::nullopt;
    avro_value_t branch;
    if (avro_value_get_current_branch(&v, &branch) != 0) return std::nullopt;
    v = branch;
  }
  return v;
}

std::string StringOf(avro_value_t& v) {
  const char* s = nullptr;
  size_t size = 0;
  if (avro_value_get_string(&v, &s, &size) != 0 || !s) return {};
  return std::string(s, size > 0 ? size - 1 : 0);  // the size counts the terminating NUL
}

std::string BytesOf(avro_value_t& v) {
  const void* b = nullptr;
  size_t size = 0;
  int rc = avro_value_get_type(&v) == AVRO_FIXED ? avro_value_get_fixed(&v, &b, &size)
                                                  : avro_value_get_bytes(&v, &b, &size);
  if (rc != 0 || !b) return {};
  return std::string(static_cast<const char*>(b), size);
}

std::string EnumSymbol(avro_value_t& v) {
  int i = 0;
  if (avro_value_get_enum(&v, &i) != 0) return {};
  avro_schema_t s = avro_value_get_schema(&v);
  if (i < 0 || i >= avro_schema_enum_number_of_symbols(s)) return {};
  const char* sym = avro_schema_enum_get(s, i);
  return sym ? sym : "";
}

utils::Expected<Value> ToValue(avro_value_t v) {
  auto r = Resolved(v);
  if (!r) return Value();
  avro_value_t& x = *r;
  switch (avro_value_get_type(&x)) {
    case AVRO_NULL: return Value();
    case AVRO_BOOLEAN: {
      int b = 0;
      avro_value_get_boolean(&x, &b);
      return Value(b != 0);
    }
    case AVRO_INT32: {
      int32_t i = 0;
      avro_value_get_int(&x, &i);
      return Value(static_cast<int64_t>(i));
    }
    case AVRO_INT64: {
      int64_t i = 0;
      avro_value_get_long(&x, &i);
      return Value(i);
    }
    case AVRO_FLOAT: {
      float f = 0;
      avro_value_get_float(&x, &f);
      return Value(static_cast<double>(f));
    }
    case AVRO_DOUBLE: {
      double d = 0;
      avro_value_get_double(&x, &d);
      return Value(d);
    }
    case AVRO_STRING: return Value(StringOf(x));
    case AVRO_BYTES:
    case AVRO_FIXED: return Value(Bytes{BytesOf(x)});
    case AVRO_ENUM: return Value(EnumSymbol(x));
    default: return utils::Fail(utils::Sprintf("avro: a %s field has no plain value", TypeName(x)));
  }
}

// Whether a value of this kind can go into a value of schema type t.
bool Fits(const Value& value, avro_type_t t) {
  return std::visit(
      [t](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) return t == AVRO_NULL;
        else if constexpr (std::is_same_v<X, bool>) return t == AVRO_BOOLEAN;
        else if constexpr (std::is_same_v<X, int64_t>)
          return t == AVRO_INT32 || t == AVRO_INT64 || t == AVRO_FLOAT || t == AVRO_DOUBLE;
        else if constexpr (std::is_same_v<X, double>) return t == AVRO_FLOAT || t == AVRO_DOUBLE;
        else if constexpr (std::is_same_v<X, std::string>) return t == AVRO_STRING || t == AVRO_ENUM;
        else return t == AVRO_BYTES || t == AVRO_FIXED;
      },
      value.Get());
}

utils::Status Assign(avro_value_t& v, const Value& value) {
  avro_type_t t = avro_value_get_type(&v);
  auto misfit = [&] {
    return utils::Fail(utils::Sprintf("avro: value %v does not fit a %s field", value, TypeName(v)));
  };
  if (t == AVRO_UNION) {
    avro_schema_t u = avro_value_get_schema(&v);
    size_t n = avro_schema_union_size(u);
    for (size_t i = 0; i < n; ++i) {
      avro_schema_t b = avro_schema_union_branch(u, static_cast<int>(i));
      while (b && avro_typeof(b) == AVRO_LINK) b = avro_schema_link_target(b);
      if (!b || !Fits(value, avro_typeof(b))) continue;
      avro_value_t branch;
      if (auto st = AvroCall([&] { return avro_value_set_branch(&v, static_cast<int>(i), &branch); }); !st) return st;
      return Assign(branch, value);
    }
    return misfit();
  }
  if (!Fits(value, t)) return misfit();
  if (value.IsNull()) return AvroCall([&] { return avro_value_set_null(&v); });
  if (auto* b = value.If<bool>()) return AvroCall([&] { return avro_value_set_boolean(&v, *b ? 1 : 0); });
  if (auto* i = value.If<int64_t>()) {
    switch (t) {
      case AVRO_INT32:
        if (*i < INT32_MIN || *i > INT32_MAX) return misfit();
        return AvroCall([&] { return avro_value_set_int(&v, static_cast<int32_t>(*i)); });
      case AVRO_INT64: return AvroCall([&] { return avro_value_set_long(&v, *i); });
      case AVRO_FLOAT: return AvroCall([&] { return avro_value_set_float(&v, static_cast<float>(*i)); });
      default: return AvroCall([&] { return avro_value_set_double(&v, static_cast<double>(*i)); });
    }
  }
  if (auto* d = value.If<double>()) {
    if (t == AVRO_FLOAT) return AvroCall([&] { return avro_value_set_float(&v, static_cast<float>(*d)); });
    return AvroCall([&] { return avro_value_set_double(&v, *d); });
  }
  if (auto* s = value.If<std::string>()) {
    if (t == AVRO_ENUM) {
      int i = avro_schema_enum_get_by_name(avro_value_get_schema(&v), s->c_str());
      if (i < 0) return utils::Fail(utils::Sprintf("avro: %q is not a symbol of %s", *s, TypeName(v)));
      return AvroCall([&] { return avro_value_set_enum(&v, i); });
    }
    return AvroCall([&] { return avro_value_set_string_len(&v, s->c_str(), s->size() + 1); });
  }
  const auto& b = value.If<Bytes>()->data;
  if (t == AVRO_FIXED) {
    if (static_cast<int64_t>(b.size()) != avro_schema_fixed_size(avro_value_get_schema(&v))) return misfit();
    return AvroCall([&] { return avro_value_set_fixed(&v, const_cast<char*>(b.data()), b.size()); });
  }
  return AvroCall([&] { return avro_value_set_bytes(&v, const_cast<char*>(b.data()), b.size()); });
}

}  // namespace

std::string Value::String() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) return "<nil>";
        else if constexpr (std::is_same_v<X, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<X, int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<X, double>) return utils::FormatFloat(x);
        else if constexpr (std::is_same_v<X, std::string>) return x;
        else {
          std::string s = "[";
          for (size_t i = 0; i < x.data.size(); ++i) {
            if (i) s += ' ';
            s += std::to_string(static_cast<unsigned char>(x.data[i]));
          }
          return s + "]";
        }
      },
      v_);
}

// ------------------------------------------------------------------ Record

utils::Expected<Record> Record::New(const Codec& codec) {
  auto v = codec.NewValue();
  if (!v) return std::unexpected(v.error());
  Record r;
  r.holder_ = std::make_shared<Holder>();
  r.holder_->root = *v;
  r.value_ = *v;
  r.root_ = true;
  r.holder_->present.assign(codec.defaults.size(), false);
  for (size_t i = 0; i < codec.defaults.size(); ++i) r.holder_->present[i] = codec.defaults[i].has_value();
  return r;
}

utils::Expected<Record> Record::Decode(const Codec& codec, std::string_view data) {
  auto v = codec.Decode(data);
  if (!v) return std::unexpected(v.error());
  Record r;
  r.holder_ = std::make_shared<Holder>();
  r.holder_->root = *v;
  r.value_ = *v;
  r.root_ = true;
  size_t n = 0;
  avro_value_get_size(&r.value_, &n);
  r.holder_->present.assign(n, true);
  return r;
}

std::string Record::FullName() const {
  if (!holder_) return "";
  return SchemaFullName(avro_value_get_schema(const_cast<avro_value_t*>(&value_)));
}

bool Record::Has(const std::string& name) const {
  if (!holder_) return false;
  avro_value_t child;
  return avro_value_get_by_name(const_cast<avro_value_t*>(&value_), name.c_str(), &child, nullptr) == 0;
}

std::optional<avro_value_t> Record::Field(const std::string& name) const {
  if (!holder_) return std::nullopt;
  avro_value_t child;
  size_t index = 0;
  if (avro_value_get_by_name(const_cast<avro_value_t*>(&value_), name.c_str(), &child, &index) != 0)
    return std::nullopt;
  return child;
}

utils::Expected<Value> Record::Get(const std::string& name) const {
  if (!holder_) return utils::Fail("avro: no record");
  avro_value_t child;
  size_t index = 0;
  if (avro_value_get_by_name(const_cast<avro_value_t*>(&value_), name.c_str(), &child, &index) != 0)
    return utils::Fail(utils::Sprintf("avro: %s has no field %s", FullName(), name));
  if (root_ && index < holder_->present.size() && !holder_->present[index])
    return utils::Fail(utils::Sprintf("avro: field %s of %s has no value", name, FullName()));
  return ToValue(child);
}

utils::Status Record::Set(const std::string& name, const Value& value) {
  if (!holder_) return utils::Fail("avro: no record");
  avro_value_t child;
  size_t index = 0;
  if (avro_value_get_by_name(&value_, name.c_str(), &child, &index) != 0)
    return utils::Fail(utils::Sprintf("avro: %s has no field %s", FullName(), name));
  if (auto st = Assign(child, value); !st) return st;
  if (root_ && index < holder_->present.size()) holder_->present[index] = true;
  return {};
}

Record Record::Child(const avro_value_t& value) const {
  Record r;
  r.holder_ = holder_;
  r.value_ = value;
  return r;
}

std::string Record::String() const { return holder_ ? ValueText(value_) : "<nil>"; }

utils::Expected<std::string> RecordToBytes(const Record& record) {
  Codec* codec = FindCodec(record.FullName());
  if (!codec) return utils::Fail(utils::Sprintf("Schema not found for %s", record.FullName()));
  return codec->Encode(record.Raw());
}

std::string ErrorListText(const std::vector<utils::Error>& errors) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : errors) list.push_back(e.message);
  return utils::Sprintf("%d errors: %v", errors.size(), list);
}

// ----------------------------------------------------------- RecordBuilder

RecordBuilder NewRecordBuilder(const std::string& typeName) {
  RecordBuilder b;
  Codec* codec = FindCodec(typeName);
  if (!codec) {
    b.errors_.emplace_back(utils::Sprintf("Schema not found for %s", typeName));
    return b;
  }
  auto r = Record::New(*codec);
  if (!r) b.errors_.push_back(r.error());
  else b.record_ = *r;
  return b;
}

RecordBuilder& RecordBuilder::Set(const std::string& name, const Value& value) {
  if (!record_) return *this;
  if (auto st = record_.Set(name, value); !st) {
    syslogger::Printf("Failed to write %s = %v, err: %v", name, value, st.error());
    errors_.push_back(st.error());
  }
  return *this;
}

RecordBuilder& RecordBuilder::SetAll(const Hash& values) {
  for (const auto& [name, value] : values) Set(name, value);
  return *this;
}

utils::Expected<Record> RecordBuilder::Build() const {
  if (!errors_.empty()) return utils::Fail(ErrorListText(errors_));
  return record_;
}

// ------------------------------------------------------------ RecordReader

utils::Status RecordReader::Errors() const {
  if (errors_.empty()) return {};
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : errors_) list.push_back(e.message);
  return utils::Fail(utils::Sprintf("Decoding errors: %v", list));
}

std::optional<avro_value_t> RecordReader::Field(const std::string& name) {
  auto f = record_.Field(name);
  if (!f) {
    utils::Error err(utils::Sprintf("avro: %s has no field %s", record_.FullName(), name));
    syslogger::Printf("Unable to read %s in %v: %v", name, record_, err);
    errors_.push_back(err);
    return std::nullopt;
  }
  return Resolved(*f);
}

Value RecordReader::Get(const std::string& name) {
  auto f = Field(name);
  if (!f) return Value();
  auto v = ToValue(*f);
  return v ? *v : Value();
}

bool RecordReader::GetBool(const std::string& name, bool dflt) {
  auto f = Field(name);
  if (!f || avro_value_get_type(&*f) != AVRO_BOOLEAN) return dflt;
  int b = 0;
  avro_value_get_boolean(&*f, &b);
  return b != 0;
}

std::string RecordReader::GetByteArray(const std::string& name) {
  auto f = Field(name);
  if (!f) return {};
  auto t = avro_value_get_type(&*f);
  return t == AVRO_BYTES || t == AVRO_FIXED ? BytesOf(*f) : std::string();
}

std::string RecordReader::GetEnumValue(const std::string& name) {
  auto f = Field(name);
  if (!f || avro_value_get_type(&*f) != AVRO_ENUM) return {};
  return EnumSymbol(*f);
}

int64_t RecordReader::GetInt(const std::string& name) {
  auto v = Get(name);
  auto* i = v.If<int64_t>();
  return i ? *i : 0;
}

int32_t RecordReader::GetInt32(const std::string& name) {
  auto f = Field(name);
  int32_t i = 0;
  if (f && avro_value_get_type(&*f) == AVRO_INT32) avro_value_get_int(&*f, &i);
  return i;
}

int64_t RecordReader::GetInt64(const std::string& name) {
  auto f = Field(name);
  int64_t i = 0;
  if (f && avro_value_get_type(&*f) == AVRO_INT64) avro_value_get_long(&*f, &i);
  return i;
}

std::map<std::string, std::string> RecordReader::GetMapOfString(const std::string& name) {
  std::map<std::string, std::string> out;
  auto f = Field(name);
  if (!f || avro_value_get_type(&*f) != AVRO_MAP) return out;
  size_t n = 0;
  avro_value_get_size(&*f, &n);
  for (size_t i = 0; i < n; ++i) {
    avro_value_t item;
    const char* key = nullptr;
    if (avro_value_get_by_index(&*f, i, &item, &key) != 0 || !key) continue;
    auto r = Resolved(item);
    if (r && avro_value_get_type(&*r) == AVRO_STRING) out[key] = StringOf(*r);
  }
  return out;
}

avro::Record RecordReader::GetRecord(const std::string& name) {
  auto f = Field(name);
  if (!f || avro_value_get_type(&*f) != AVRO_RECORD) return {};
  return record_.Child(*f);
}

std::vector<avro::Record> RecordReader::GetSliceOfRecords(const std::string& name) {
  auto f = Field(name);
  if (!f) return {};
  if (avro_value_get_type(&*f) != AVRO_ARRAY) {
    syslogger::Printf("Unable to decode %s in %v: %v", name, record_,
                      utils::Error(utils::Sprintf("avro: field %s is a %s, not an array", name, TypeName(*f))));
    return {};
  }
  std::vector<avro::Record> out;
  size_t n = 0;
  avro_value_get_size(&*f, &n);
  for (size_t i = 0; i < n; ++i) {
    avro_value_t item;
    avro_value_get_by_index(&*f, i, &item, nullptr);
    auto r = Resolved(item);
    if (!r || avro_value_get_type(&*r) != AVRO_RECORD) {
      syslogger::Printf("Unable to decode record %s in %v: %v", name, record_,
                        utils::Error(utils::Sprintf("avro: item %d of %s is not a record", i, name)));
      return {};
    }
    out.push_back(record_.Child(*r));
  }
  return out;
}

std::vector<std::string> RecordReader::GetSliceOfString(const std::string& name) {
  std::vector<std::string> out;
  auto f = Field(name);
  if (!f || avro_value_get_type(&*f) != AVRO_ARRAY) return out;
  size_t n = 0;
  avro_value_get_size(&*f, &n);
  for (size_t i = 0; i < n; ++i) {
    avro_value_t item;
    avro_value_get_by_index(&*f, i, &item, nullptr);
    auto r = Resolved(item);
    if (r && avro_value_get_type(&*r) == AVRO_STRING) out.push_back(StringOf(*r));
  }
  return out;
}

std::string RecordReader::GetString(const std::string& name) {
  auto f = Field(name);
  if (!f || avro_value_get_type(&*f) != AVRO_STRING) return {};
  return StringOf(*f);
}

}  // namespace avro
