#include "avro/codec.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "avro/assets.h"
#include "utils/format.h"

namespace avro {
namespace {

// Entries are never removed: a codec replaced by a later Initialize stays
// alive for the records still made from it.
struct Table {
  std::map<std::string, std::unique_ptr<Codec>, std::less<>> codecs;
  std::vector<std::unique_ptr<Codec>> replaced;
};

Table& table() {
  static Table t;
  return t;
}

avro_schema_t Resolve(avro_schema_t s) {
  while (s && avro_typeof(s) == AVRO_LINK) s = avro_schema_link_target(s);
  return s;
}

// ------------------------------------------------------------- validation

constexpr int kMaxDepth = 64;

struct Cursor {
  const unsigned char* p;
  const unsigned char* end;
  size_t Left() const { return static_cast<size_t>(end - p); }
};

utils::Status ReadLong(Cursor& c, int64_t& out, int maxBytes = 10) {
  uint64_t v = 0;
  for (int i = 0;; ++i) {
    if (i >= maxBytes) return utils::Fail("avro: varint too long");
    if (c.p == c.end) return utils::Fail("avro: unexpected end of data");
    unsigned char b = *c.p++;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) break;
  }
  out = static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
  return {};
}

utils::Status Skip(Cursor& c, size_t n) {
  if (n > c.Left()) return utils::Fail(utils::Sprintf("avro: length %d exceeds the %d bytes left", n, c.Left()));
  c.p += n;
  return {};
}

utils::Status ReadLength(Cursor& c, size_t& out) {
  int64_t n = 0;
  if (auto st = ReadLong(c, n); !st) return st;
  if (n < 0) return utils::Fail(utils::Sprintf("avro: negative length %d", n));
  if (static_cast<uint64_t>(n) > c.Left())
    return utils::Fail(utils::Sprintf("avro: length %d exceeds the %d bytes left", n, c.Left()));
  out = static_cast<size_t>(n);
  return {};
}

utils::Status Check(Cursor& c, avro_schema_t s, int depth);

// Array and map blocks: a count (negative: followed by the block's byte
// size), items, and a zero count at the end.
utils::Status CheckBlocks(Cursor& c, avro_schema_t items, bool withKeys, int depth) {
  for (;;) {
    int64_t count = 0;
    if (auto st = ReadLong(c, count); !st) return st;
    if (count == 0) return {};
    if (count < 0) {
      if (count == INT64_MIN) return utils::Fail("avro: bad block count");
      count = -count;
      int64_t size = 0;
      if (auto st = ReadLong(c, size); !st) return st;
      if (size < 0) return utils::Fail("avro: negative block size");
    }
    // Every item takes at least one byte here; a count beyond the input
    // cannot be honest and would only make the decoder allocate.
    if (static_cast<uint64_t>(count) > c.Left())
      return utils::Fail(utils::Sprintf("avro: block of %d items exceeds the %d bytes left", count, c.Left()));
    for (int64_t i = 0; i < count; ++i) {
      if (withKeys) {
        size_t n = 0;
        if (auto st = ReadLength(c, n); !st) return st;
        c.p += n;
      }
      if (auto st = Check(c, items, depth + 1); !st) return st;
    }
  }
}

utils::Status Check(Cursor& c, avro_schema_t s, int depth) {
  if (depth > kMaxDepth) return utils::Fail("avro: datum nested too deeply");
  s = Resolve(s);
  if (!s) return utils::Fail("avro: unresolved schema");
  switch (avro_typeof(s)) {
    case AVRO_NULL: return {};
    case AVRO_BOOLEAN: {
      if (c.p == c.end) return utils::Fail("avro: unexpected end of data");
      unsigned char b = *c.p++;
      if (b > 1) return utils::Fail(utils::Sprintf("avro: invalid boolean byte %d", b));
      return {};
    }
    case AVRO_INT32: {
      int64_t v = 0;
      if (auto st = ReadLong(c, v, 5); !st) return st;
      if (v < INT32_MIN || v > INT32_MAX) return utils::Fail("avro: int out of range");
      return {};
    }
    case AVRO_INT64: {
      int64_t v = 0;
      return ReadLong(c, v);
    }
    case AVRO_FLOAT: return Skip(c, 4);
    case AVRO_DOUBLE: return Skip(c, 8);
    case AVRO_STRING:
    case AVRO_BYTES: {
      size_t n = 0;
      if (auto st = ReadLength(c, n); !st) return st;
      c.p += n;
      return {};
    }
    case AVRO_FIXED: return Skip(c, static_cast<size_t>(avro_schema_fixed_size(s)));
    case AVRO_ENUM: {
      int64_t i = 0;
      if (auto st = ReadLong(c, i); !st) return st;
      int n = avro_schema_enum_number_of_symbols(s);
      if (i < 0 || i >= n)
        return utils::Fail(utils::Sprintf("avro: enum index %d out of range for %s (%d symbols)", i,
                                          SchemaFullName(s), n));
      return {};
    }
    case AVRO_UNION: {
      int64_t i = 0;
      if (auto st = ReadLong(c, i); !st) return st;
      int64_t n = static_cast<int64_t>(avro_schema_union_size(s));
      if (i < 0 || i >= n) return utils::Fail(utils::Sprintf("avro: union branch %d out of range (%d branches)", i, n));
      return Check(c, avro_schema_union_branch(s, static_cast<int>(i)), depth + 1);
    }
    case AVRO_RECORD: {
      size_t n = avro_schema_record_size(s);
      for (size_t i = 0; i < n; ++i)
        if (auto st = Check(c, avro_schema_record_field_get_by_index(s, static_cast<int>(i)), depth + 1); !st)
          return st;
      return {};
    }
    case AVRO_ARRAY: return CheckBlocks(c, avro_schema_array_items(s), false, depth);
    case AVRO_MAP: return CheckBlocks(c, avro_schema_map_values(s), true, depth);
    case AVRO_LINK: break;
  }
  return utils::Fail("avro: unknown schema type");
}

// --------------------------------------------------------------- defaults

utils::Status SetFromJson(avro_value_t& v, const nlohmann::json& j) {
  auto bad = [&] {
    return utils::Fail(utils::Sprintf("avro: default %s does not fit %s", j.dump(),
                                      avro_schema_type_name(avro_value_get_schema(&v))));
  };
  switch (avro_value_get_type(&v)) {
    case AVRO_NULL:
      if (!j.is_null()) return bad();
      return AvroCall([&] { return avro_value_set_null(&v); });
    case AVRO_BOOLEAN:
      if (!j.is_boolean()) return bad();
      return AvroCall([&] { return avro_value_set_boolean(&v, j.get<bool>() ? 1 : 0); });
    case AVRO_INT32:
      if (!j.is_number_integer()) return bad();
      return AvroCall([&] { return avro_value_set_int(&v, j.get<int32_t>()); });
    case AVRO_INT64:
      if (!j.is_number_integer()) return bad();
      return AvroCall([&] { return avro_value_set_long(&v, j.get<int64_t>()); });
    case AVRO_FLOAT:
      if (!j.is_number()) return bad();
      return AvroCall([&] { return avro_value_set_float(&v, j.get<float>()); });
    case AVRO_DOUBLE:
      if (!j.is_number()) return bad();
      return AvroCall([&] { return avro_value_set_double(&v, j.get<double>()); });
    case AVRO_STRING: {
      if (!j.is_string()) return bad();
      const auto& s = j.get_ref<const std::string&>();
      return AvroCall([&] { return avro_value_set_string_len(&v, s.c_str(), s.size() + 1); });
    }
    case AVRO_BYTES:
    case AVRO_FIXED: {
      if (!j.is_string()) return bad();
      // A bytes default is a string whose code points 0-255 are the bytes.
      std::string bytes;
      auto s = j.get<std::string>();
      for (size_t i = 0; i < s.size(); ++i) {
        unsigned char ch = s[i];
        if (ch < 0x80) bytes += static_cast<char>(ch);
        else if ((ch & 0xe0) == 0xc0 && i + 1 < s.size() && ch <= 0xc3)
          bytes += static_cast<char>(((ch & 0x1f) << 6) | (s[++i] & 0x3f));
        else return bad();
      }
      if (avro_value_get_type(&v) == AVRO_FIXED)
        return AvroCall([&] { return avro_value_set_fixed(&v, bytes.data(), bytes.size()); });
      return AvroCall([&] { return avro_value_set_bytes(&v, bytes.data(), bytes.size()); });
    }
    case AVRO_ENUM: {
      if (!j.is_string()) return bad();
      int i = avro_schema_enum_get_by_name(Resolve(avro_value_get_schema(&v)), j.get<std::string>().c_str());
      if (i < 0) return bad();
      return AvroCall([&] { return avro_value_set_enum(&v, i); });
    }
    case AVRO_UNION: {
      // A union's default belongs to its first branch.
      avro_value_t branch;
      if (auto st = AvroCall([&] { return avro_value_set_branch(&v, 0, &branch); }); !st) return st;
      return SetFromJson(branch, j);
    }
    case AVRO_RECORD: {
      if (!j.is_object()) return bad();
      for (auto& [name, item] : j.items()) {
        avro_value_t child;
        if (avro_value_get_by_name(&v, name.c_str(), &child, nullptr) != 0) return bad();
        if (auto st = SetFromJson(child, item); !st) return st;
      }
      return {};
    }
    case AVRO_ARRAY: {
      if (!j.is_array()) return bad();
      for (const auto& item : j) {
        avro_value_t child;
        if (auto st = AvroCall([&] { return avro_value_append(&v, &child, nullptr); }); !st) return st;
        if (auto st = SetFromJson(child, item); !st) return st;
      }
      return {};
    }
    case AVRO_MAP: {
      if (!j.is_object()) return bad();
      for (auto& [key, item] : j.items()) {
        avro_value_t child;
        if (auto st = AvroCall([&] { return avro_value_add(&v, key.c_str(), &child, nullptr, nullptr); }); !st)
          return st;
        if (auto st = SetFromJson(child, item); !st) return st;
      }
      return {};
    }
    case AVRO_LINK: break;
  }
  return bad();
}

std::string FullNameOf(const nlohmann::json& j) {
  return j.at("namespace").get<std::string>() + "." + j.at("name").get<std::string>();
}

utils::Expected<std::unique_ptr<Codec>> Compile(const std::string& fullName, const std::string& text) {
  auto c = std::make_unique<Codec>();
  c->fullName = fullName;
  if (auto st = AvroCall([&] { return avro_schema_from_json_length(text.data(), text.size(), &c->schema); }); !st)
    return std::unexpected(st.error());
  c->iface = avro_generic_class_from_schema(c->schema);
  if (!c->iface) return utils::Fail("avro: cannot make a value class for " + fullName);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_object() && j.contains("fields") && j["fields"].is_array()) {
    for (const auto& f : j["fields"]) {
      if (f.is_object() && f.contains("default")) c->defaults.emplace_back(f["default"]);
      else c->defaults.emplace_back(std::nullopt);
    }
  }
  return c;
}

}  // namespace

std::mutex& AvroErrorLock() {
  static std::mutex m;
  return m;
}

Codec::~Codec() {
  if (iface) avro_value_iface_decref(iface);
  if (schema) avro_schema_decref(schema);
}

utils::Expected<avro_value_t> Codec::NewValue() const {
  avro_value_t v;
  if (auto st = AvroCall([&] { return avro_generic_value_new(iface, &v); }); !st) return std::unexpected(st.error());
  if (avro_value_get_type(&v) == AVRO_RECORD) {
    for (size_t i = 0; i < defaults.size(); ++i) {
      if (!defaults[i]) continue;
      avro_value_t child;
      if (avro_value_get_by_index(&v, i, &child, nullptr) != 0) continue;
      if (auto st = SetFromJson(child, *defaults[i]); !st) {
        avro_value_decref(&v);
        return std::unexpected(st.error());
      }
    }
  }
  return v;
}

utils::Expected<avro_value_t> Codec::Decode(std::string_view data) const {
  auto len = ValidateDatum(schema, data);
  if (!len) return std::unexpected(len.error());
  avro_value_t v;
  if (auto st = AvroCall([&] { return avro_generic_value_new(iface, &v); }); !st) return std::unexpected(st.error());
  auto st = AvroCall([&] {
    avro_reader_t r = avro_reader_memory(data.data(), static_cast<int64_t>(*len));
    if (!r) return ENOMEM;
    int rc = avro_value_read(r, &v);
    avro_reader_free(r);
    return rc;
  });
  if (!st) {
    avro_value_decref(&v);
    return std::unexpected(st.error());
  }
  return v;
}

utils::Expected<std::string> Codec::Encode(const avro_value_t& value) {
  std::lock_guard lk(lock);
  avro_value_t& v = const_cast<avro_value_t&>(value);
  size_t size = 0;
  if (auto st = AvroCall([&] { return avro_value_sizeof(&v, &size); }); !st) return std::unexpected(st.error());
  std::string out(size, '\0');
  auto st = AvroCall([&] {
    avro_writer_t w = avro_writer_memory(out.data(), static_cast<int64_t>(out.size()));
    if (!w) return ENOMEM;
    int rc = avro_value_write(w, &v);
    avro_writer_free(w);
    return rc;
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

utils::Expected<size_t> ValidateDatum(avro_schema_t schema, std::string_view data) {
  Cursor c{reinterpret_cast<const unsigned char*>(data.data()),
           reinterpret_cast<const unsigned char*>(data.data()) + data.size()};
  if (auto st = Check(c, schema, 0); !st) return std::unexpected(st.error());
  return static_cast<size_t>(c.p - reinterpret_cast<const unsigned char*>(data.data()));
}

std::string SchemaFullName(avro_schema_t schema) {
  schema = Resolve(schema);
  const char* name = avro_schema_name(schema);
  const char* ns = avro_schema_namespace(schema);
  std::string n = name ? name : avro_schema_type_name(schema);
  return ns && *ns ? std::string(ns) + "." + n : n;
}

std::string ValueText(const avro_value_t& value) {
  char* text = nullptr;
  std::lock_guard lk(AvroErrorLock());
  if (avro_value_to_json(&value, 1, &text) != 0 || !text) return "{}";
  std::string s(text);
  std::free(text);
  return s;
}

utils::Expected<std::vector<std::pair<std::string, std::string>>> InlineSchemas(
    const std::vector<std::string>& schemaTexts) {
  std::vector<std::pair<std::string, std::string>> entries;  // in first-seen order
  for (const auto& text : schemaTexts) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) {
      std::string why;
      try {
        auto unused = nlohmann::json::parse(text);
        (void)unused;
      } catch (const nlohmann::json::exception& e) {
        why = e.what();
      }
      return utils::Fail(utils::Sprintf("Failed to unmarshall JSON Avro schema: %v", why));
    }
    if (!j.is_object() || !j.contains("namespace") || !j["namespace"].is_string() || !j.contains("name") ||
        !j["name"].is_string())
      return utils::Fail("Failed to unmarshall JSON Avro schema: a schema needs string namespace and name members");
    std::string name = FullNameOf(j);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
    if (it != entries.end()) it->second = text;
    else entries.emplace_back(name, text);
  }
  // One pass: each schema's current text replaces its quoted full name in
  // every schema, itself included.
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string needle = "\"" + entries[i].first + "\"";
    const std::string replacement = entries[i].second;
    for (auto& [_, text] : entries) {
      std::string out;
      size_t from = 0;
      for (size_t at; (at = text.find(needle, from)) != std::string::npos; from = at + needle.size()) {
        out.append(text, from, at - from);
        out += replacement;
      }
      if (from == 0) continue;
      out.append(text, from);
      text = std::move(out);
    }
  }
  return entries;
}

utils::Status Initialize(std::vector<std::string> schemaTexts) {
  auto envelope = Asset("Message.avsc");
  if (!envelope) return std::unexpected(envelope.error());
  schemaTexts.push_back(*envelope);
  auto entries = InlineSchemas(schemaTexts);
  if (!entries) return std::unexpected(entries.error());
  Table& t = table();
  for (const auto& [name, text] : *entries) {
    auto codec = Compile(name, text);
    if (!codec) return std::unexpected(codec.error());
    auto& slot = t.codecs[name];
    if (slot) t.replaced.push_back(std::move(slot));
    slot = std::move(*codec);
  }
  return {};
}

Codec* FindCodec(std::string_view fullName) {
  Table& t = table();
  auto it = t.codecs.find(fullName);
  return it == t.codecs.end() ? nullptr : it->second.get();
}

}  // namespace avro
