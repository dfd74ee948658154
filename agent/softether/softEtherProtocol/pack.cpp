/*
 * Turns parameter sets into the bridge's byte form and back. serialize walks the map in name order
 * and appends big-endian counts, lengths and values through putU32 and putBytes. deserializeData
 * runs the other way over a reader, which cuts each field off the front of its view and reports
 * short input by returning false. Both give errors back as values, and PackText renders the same
 * structure for people to read.
 */
#include "softether/softEtherProtocol/pack.h"

#include "softether/connection/log.h"
#include "utils/format.h"

namespace softEtherProtocol {
namespace {

// Highest byte first: 443 (0x1BB) goes out as 00 00 01 BB.
void putU32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

void putBytes(std::string& out, const std::string& s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

// A cursor over bytes it does not own, so the input must outlive it. Each method checks the size
// before it takes anything, and a failed read leaves the input where it was.
struct reader {
  std::string_view in;
  bool u32(std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    // Without the unsigned cast a byte such as 0xBB could be sign-extended and overwrite the
    // higher bits already gathered.
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(in[i]);
    in.remove_prefix(4);
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (in.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(in[i]);
    in.remove_prefix(8);
    return true;
  }
  bool bytes(std::size_t n, std::string& s) {
    // Tested before the copy, so a false length of 4 GiB costs no allocation.
    if (in.size() < n) return false;
    s.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
  }
};

}  // namespace

Element Int(std::uint32_t v) { return Element{typeInt, {v}}; }
Element Raw(std::string bytes) { return Element{typeData, {std::move(bytes)}}; }
Element Str(std::string s) { return Element{typeString, {std::move(s)}}; }
Element UStr(std::string s) { return Element{typeUString, {std::move(s)}}; }

utils::Expected<std::string> serialize(const Pack& pack) {
  std::string out;
  putU32(out, static_cast<std::uint32_t>(pack.size()));
  for (const auto& [name, e] : pack) {
    // The length on the wire counts one more than the bytes that follow: "a" is sent as length 2
    // and a single byte. The decoder takes the one off again.
    putU32(out, static_cast<std::uint32_t>(name.size() + 1));
    out += name;
    putU32(out, e.type);
    putU32(out, static_cast<std::uint32_t>(e.values.size()));
    for (const auto& v : e.values) {
      switch (e.type) {
        case typeInt:
          // Checked first because std::get throws when the variant holds another kind.
          if (!std::holds_alternative<std::uint32_t>(v)) return utils::Fail("element " + name + ": not an integer value");
          putU32(out, std::get<std::uint32_t>(v));
          break;
        case typeData:
        case typeString:
        case typeUString:
          if (!std::holds_alternative<std::string>(v)) return utils::Fail("element " + name + ": not a string value");
          putBytes(out, std::get<std::string>(v));
          break;
        case typeInt64:
          return utils::Fail("not implemented yet");
        default:
          return utils::Fail(utils::Sprintf("element %s: unknown type %d", name, e.type));
      }
    }
  }
  return out;
}

utils::Expected<Pack> deserializeData(std::string_view bytes) {
  reader r{bytes};
  std::uint32_t count = 0;
  if (!r.u32(count)) {
    connection::Errorf("Failed to get data Count");
    return utils::Fail("EOF");
  }
  const auto short_ = [] { return utils::Fail("unexpected EOF"); };
  Pack pack;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t nameLen = 0, type = 0, n = 0;
    std::string name;
    if (!r.u32(nameLen)) return short_();
    // Zero has to be refused here, since nameLen - 1 below would wrap to 4294967295.
    if (nameLen == 0) return utils::Fail("invalid element name length 0");
    if (!r.bytes(nameLen - 1, name) || !r.u32(type) || !r.u32(n)) return short_();
    Element e{type, {}};
    // Values of an unknown kind are skipped without reading: nothing to loop over.
    if (type <= typeInt64) {
      // The announced count is not trusted for reserving memory. Each value takes at least four
      // bytes, so an inflated count ends in an error once the input runs out.
      for (std::uint32_t k = 0; k < n; ++k) {
        if (type == typeInt) {
          std::uint32_t v;
          if (!r.u32(v)) return short_();
          e.values.emplace_back(v);
        } else if (type == typeInt64) {
          std::uint64_t v;
          if (!r.u64(v)) return short_();
          e.values.emplace_back(v);
        } else {
          std::uint32_t len = 0;
          std::string s;
          if (!r.u32(len) || !r.bytes(len, s)) return short_();
          // The received length includes the terminating zero: "hello" comes as six bytes and is
          // kept as five. An empty string has nothing to drop, and pop_back on it would be
          // undefined.
          if (type == typeUString && !s.empty()) s.pop_back();
          e.values.emplace_back(std::move(s));
        }
      }
    }
    pack[name] = std::move(e);  // a repeated name keeps the later list
  }
  return pack;
}

// Values are separated by spaces and raw bytes are shown as decimal numbers in their own brackets,
// for example map[n:[7 8] raw:[[0 255]]].
std::string PackText(const Pack& pack) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, e] : pack) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (std::size_t i = 0; i < e.values.size(); ++i) {
      if (i) out += ' ';
      std::visit([&](const auto& v) {
        // Decided at compile time because std::to_string has no overload for strings.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          if (e.type == typeData) {
            out += '[';
            for (std::size_t k = 0; k < v.size(); ++k) out += (k ? " " : "") + std::to_string(static_cast<unsigned char>(v[k]));
            out += ']';
          } else {
            out += v;
          }
        } else {
          out += std::to_string(v);
        }
      }, e.values[i]);
    }
    out += ']';
  }
  return out + "]";
}

}  // namespace softEtherProtocol
