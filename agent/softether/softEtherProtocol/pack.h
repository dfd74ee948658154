#pragma once
// The bridge's parameter set (a pack): element name → a list of values of
// one kind.  Its wire form: big-endian 32-bit counts and lengths, each
// element as name, type code, value count and values.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace softEtherProtocol {

enum ValueType : std::uint32_t {
  typeInt = 0,      // unsigned 32-bit
  typeData = 1,     // byte string (raw)
  typeString = 2,   // string
  typeUString = 3,  // unicode string (UTF-8; the bridge adds a terminating zero)
  typeInt64 = 4,    // unsigned 64-bit
};

// Integers (kind 0), byte and text strings (kinds 1-3), 64-bit integers (kind 4).
using Value = std::variant<std::uint32_t, std::string, std::uint64_t>;

struct Element {
  std::uint32_t type = typeInt;
  std::vector<Value> values;
  bool operator==(const Element&) const = default;
};

using Pack = std::map<std::string, Element>;

// One-value elements for requests.
Element Int(std::uint32_t v);
Element Raw(std::string bytes);
Element Str(std::string s);
Element UStr(std::string s);

// Encodes a pack; 64-bit integers fail ("not implemented yet").
utils::Expected<std::string> serialize(const Pack& pack);
// Decodes a pack; every shape problem is an error.
utils::Expected<Pack> deserializeData(std::string_view bytes);

// The pack as the debug log shows it: map[name:[values ...] ...].
std::string PackText(const Pack& pack);

}  // namespace softEtherProtocol
