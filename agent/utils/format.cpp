#include "utils/format.h"

#include "utils/record.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace utils {
namespace {

struct Spec {
  bool minus = false, zero = false, plus = false, space = false, sharp = false;
  int width = -1, precision = -1;
  char verb = 'v';
};

std::string Pad(std::string s, const Spec& sp) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t n = static_cast<size_t>(sp.width) - s.size();
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && !s.empty() && (s[0] == '-' || s[0] == '+')) return s.substr(0, 1) + std::string(n, '0') + s.substr(1);
  return std::string(n, sp.zero ? '0' : ' ') + s;
}

std::string ObjectForm(const nlohmann::json& v) {
  if (const nlohmann::json* order = RecordOrder(v)) {
    // A record prints as its values in field order: {v1 v2 ...}.
    std::string out = "{";
    bool first = true;
    for (const auto& name : *order) {
      auto it = v.find(name.get<std::string>());
      if (it == v.end()) continue;
      if (!first) out += ' ';
      first = false;
      out += FormatValue(*it);
    }
    return out + "}";
  }
  // nlohmann's default object keeps keys sorted, as %v prints them.
  std::string out = "map[";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ' ';
    first = false;
    out += it.key() + ":" + FormatValue(it.value());
  }
  return out + "]";
}

std::string IntText(const nlohmann::json& v, int base) {
  char buf[32];
  std::to_chars_result r;
  if (v.is_number_unsigned()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>(), base);
  } else if (v.is_number_integer()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>(), base);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::trunc(d) != d || std::fabs(d) > 9.2e18) return "%!" + std::string(1, base == 16 ? 'x' : 'd') + "(float64=" + FormatFloat(d) + ")";
    r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d), base);
  } else if (v.is_boolean()) {
    return v.get<bool>() ? "1" : "0";
  } else {
    return "%!" + std::string(1, base == 16 ? 'x' : 'd') + "(" + FormatValue(v) + ")";
  }
  return std::string(buf, r.ptr);
}

std::string FloatText(const nlohmann::json& v, const Spec& sp) {
  if (!v.is_number()) return "%!f(" + FormatValue(v) + ")";
  double d = v.get<double>();
  char fmt[16];
  std::snprintf(fmt, sizeof fmt, "%%%s.%df", sp.plus ? "+" : "", sp.precision < 0 ? 6 : sp.precision);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, d);
  return buf;
}

std::string HexText(const nlohmann::json& v) {
  if (v.is_string()) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : v.get_ref<const std::string&>()) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  return IntText(v, 16);
}

std::string Render(const FmtArg& a, const Spec& sp) {
  const auto& v = a.value;
  switch (sp.verb) {
    case 'd':
      return IntText(v, 10);
    case 'x':
      return HexText(v);
    case 'f':
    case 'F':
      return FloatText(v, sp);
    case 'q':
      return v.is_string() ? Quote(v.get_ref<const std::string&>()) : Quote(FormatValue(v));
    case 's':
    case 'v':
    default: {
      std::string s = FormatValue(v);
      if (sp.precision >= 0 && v.is_string() && static_cast<int>(s.size()) > sp.precision) s.resize(sp.precision);
      return s;
    }
  }
}

}  // namespace

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // like "-1.2345e+06"
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    // Go writes at least two exponent digits: 1e+06, 1.5e-07.
    std::string mant = sci.substr(0, e);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return mant + eb;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string LocalTime(const char* strftimeFormat) {
  char buf[128];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  size_t n = std::strftime(buf, sizeof buf, strftimeFormat, &tm);
  return std::string(buf, n);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string FormatValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return FormatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += FormatValue(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: return ObjectForm(v);
    default: return v.dump();
  }
}

std::string Vsprintf(std::string_view f, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    auto number = [&](int& dst) {
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        dst = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') dst = dst * 10 + (f[i++] - '0');
      }
    };
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.precision = 0;
      number(sp.precision);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    out += Pad(Render(args[argi++], sp), sp);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += FormatValue(args[k].value);
    }
    out += ")";
  }
  return out;
}

std::string Vsprint(std::span<const FmtArg> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !args[i].text && !args[i - 1].text) out += ' ';
    out += FormatValue(args[i].value);
  }
  return out;
}

}  // namespace utils
