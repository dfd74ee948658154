#include "msg/json.h"

#include "utils/record.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "msg/scan.h"

namespace msg {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Shortest round-trip digits of f, laid out in plain decimal or exponent
// form.  The digits always come from the shortest form: a plain "%.0f" of
// 1.8446744073709552e19 would print all twenty exact digits instead.
void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // [-]d[.ddd]e(+|-)XX
  const double abs = std::fabs(f);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // A two-digit negative exponent loses its leading zero: "1e-07" -> "1e-7".
    std::string e(sci);
    const std::size_t n = e.size();
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
    out += e;
    return;
  }
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t ePos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  if (abs == 0) {
    out += '0';
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(exp + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, exp + 1);
    out += '.';
    out += digits.substr(exp + 1);
  }
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [rune, size] = DecodeRune(s, i);
    if (rune == kRuneError && size == 1) {
      out += "\\ufffd";
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

void AppendJson(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      AppendInt(out, value.get<std::int64_t>());
      break;
    case T::number_unsigned:
      AppendInt(out, value.get<std::uint64_t>());
      break;
    case T::number_float:
      AppendFloat(out, value.get<double>());
      break;
    case T::string:
      AppendJsonString(out, value.get_ref<const std::string&>());
      break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, item);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      auto member = [&](const std::string& key, const nlohmann::json& item) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, key);
        out += ':';
        AppendJson(out, item);
      };
      if (const nlohmann::json* order = utils::RecordOrder(value)) {
        // A record: its fields in declared order.
        for (const auto& name : *order) {
          const std::string& key = name.get_ref<const std::string&>();
          if (auto it = value.find(key); it != value.end()) member(key, *it);
        }
      } else {
        // A map: nlohmann::json keeps its keys in a std::map<std::string>,
        // whose order is the byte order the wire needs.
        for (const auto& [key, item] : value.items()) member(key, item);
      }
      out += '}';
      break;
    }
    default:  // null, discarded, binary
      out += "null";
  }
}

std::string WriteJson(const nlohmann::json& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto [rune, size] = DecodeRune(s, i);
    if (rune == kRuneError && size == 1) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

utils::Expected<nlohmann::json> ReadJson(std::string_view text) {
  if (auto depth = CheckDepth(text); !depth) return std::unexpected(depth.error());
  const std::string valid = IsValidUtf8(text) ? std::string(text) : ValidUtf8(text);
  try {
    // Numbers become floats as they are parsed (no recursion over the tree).
    auto toFloat = [](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      if (event != nlohmann::json::parse_event_t::value) return true;
      if (parsed.is_number_integer() && parsed.is_number_unsigned()) {
        parsed = static_cast<double>(parsed.get<std::uint64_t>());
      } else if (parsed.is_number_integer()) {
        parsed = static_cast<double>(parsed.get<std::int64_t>());
      }
      return true;
    };
    return nlohmann::json::parse(valid, toFloat);
  } catch (const nlohmann::json::exception& e) {
    return utils::Fail(e.what());
  }
}

}  // namespace msg
