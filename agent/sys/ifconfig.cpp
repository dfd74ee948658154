#include "sys/ifconfig.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "sys/netTool.h"
#include "syslogger/syslogger.h"
#include "utils/record.h"

namespace sys {
namespace {

std::int64_t Counter(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::string_view FirstWord(std::string_view block) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto b = block.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  block.remove_prefix(b);
  return block.substr(0, block.find_first_of(space));
}

// Each field after the name is ".*LITERAL(CLASS+)": with greedy ".*"s the
// pattern takes, for each field, the last place where the literal and its
// value fit so that every later field still fits after them.  `latest[i]`
// is that place for field i, found from the last field backwards; the
// groups then follow in one pass forwards.
struct Field {
  std::string_view literal;  // lower case, compared without case
  enum Kind { kValue, kValueThenSpace, kHardware } kind;
};

constexpr std::array<Field, 9> kFields = {{
    {" hwaddr", Field::kHardware},
    {"inet addr:", Field::kValue},
    {" mask:", Field::kValue},
    {" rx packets:", Field::kValue},
    {"errors:", Field::kValue},
    {" tx packets:", Field::kValue},
    {"errors:", Field::kValue},
    {" rx bytes:", Field::kValueThenSpace},
    {" tx bytes:", Field::kValue},
}};

constexpr size_t kNone = std::string_view::npos;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return c >= 'A' && c <= 'z'; }  // [A-z]: the brackets and ` _ ^ too
bool IsValue(char c) { return IsDigit(c) || c == '.'; }
bool IsHardware(char c) { return IsLetter(c) || IsDigit(c) || c == ':'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool LiteralAt(std::string_view text, size_t at, std::string_view literal) {
  if (at + literal.size() > text.size()) return false;
  for (size_t i = 0; i < literal.size(); ++i)
    if (Lower(text[at + i]) != literal[i]) return false;
  return true;
}

template <class Pred>
size_t Run(std::string_view text, size_t at, Pred pred) {
  size_t n = 0;
  while (at + n < text.size() && pred(text[at + n])) ++n;
  return n;
}

// Where field f's value ends when its literal is at `at` and the value may
// end no later than `limit`; kNone when it does not fit.  `valueAt` gets
// where the value starts.
size_t FieldEnd(std::string_view text, const Field& f, size_t at, size_t limit, size_t* valueAt) {
  const size_t c = at + f.literal.size();
  if (c > text.size()) return kNone;
  switch (f.kind) {
    case Field::kValue: {
      const size_t run = Run(text, c, IsValue);
      if (run == 0 || c + 1 > limit) return kNone;
      *valueAt = c;
      return c + std::min(run, limit - c);
    }
    case Field::kValueThenSpace: {
      // A shorter value would be followed by a digit or dot, not the space.
      const size_t run = Run(text, c, IsValue);
      if (run == 0 || c + run >= text.size() || text[c + run] != ' ' || c + run + 1 > limit) return kNone;
      *valueAt = c;
      return c + run + 1;
    }
    case Field::kHardware: {
      // \s+ then [A-z0-9:]*: all the blanks when the value may start after
      // them, else fewer blanks and an empty value.
      const size_t blanks = Run(text, c, IsSpace);
      if (blanks == 0 || c + 1 > limit) return kNone;
      if (c + blanks <= limit) {
        *valueAt = c + blanks;
        return *valueAt + std::min(Run(text, *valueAt, IsHardware), limit - *valueAt);
      }
      *valueAt = limit;
      return limit;
    }
  }
  return kNone;
}

}  // namespace

std::optional<InterfaceFields> MatchInterfaceBlock(std::string_view text) {
  std::array<size_t, kFields.size() + 1> latest{};
  latest[kFields.size()] = text.size();
  for (size_t i = kFields.size(); i-- > 0;) {
    const Field& f = kFields[i];
    latest[i] = kNone;
    for (size_t at = text.size() + 1; at-- > 0;) {
      size_t valueAt = 0;
      if (LiteralAt(text, at, f.literal) && FieldEnd(text, f, at, latest[i + 1], &valueAt) != kNone) {
        latest[i] = at;
        break;
      }
    }
    if (latest[i] == kNone) return std::nullopt;
  }
  // The first line that starts with a name (letters, then one digit) short
  // of where the hardware address must come.
  size_t start = kNone, nameEnd = 0;
  for (size_t line = 0;;) {
    const size_t letters = Run(text, line, IsLetter);
    if (line + letters < text.size() && IsDigit(text[line + letters]) && line + letters + 1 <= latest[0]) {
      start = line;
      nameEnd = line + letters + 1;
      break;
    }
    const size_t newline = text.find('\n', line);
    if (newline == kNone) break;
    line = newline + 1;
  }
  if (start == kNone) return std::nullopt;
  InterfaceFields out;
  out[1] = text.substr(start, nameEnd - start);
  size_t end = nameEnd;
  for (size_t i = 0; i < kFields.size(); ++i) {
    size_t valueAt = 0;
    end = FieldEnd(text, kFields[i], latest[i], latest[i + 1], &valueAt);
    const size_t valueEnd = kFields[i].kind == Field::kValueThenSpace ? end - 1 : end;
    out[i + 2] = text.substr(valueAt, valueEnd - valueAt);
  }
  out[0] = text.substr(start, end - start);
  return out;
}

nlohmann::json InterfaceData::ToJson() const {
  return utils::Record({{"name", Name},           {"up", Up},
          {"macAddress", MacAddress}, {"ipAddress", IpAddress},
          {"netmask", Netmask},     {"rxPackets", RxPackets},
          {"rxErrors", RxErrors},   {"txPackets", TxPackets},
          {"txErrors", TxErrors},   {"rxBytes", RxBytes},
          {"txBytes", TxBytes}});
}

std::string InterfaceData::String() const {
  return utils::Sprintf("{%s %v %s %s %s %d %d %d %d %d %d}", Name, Up, MacAddress, IpAddress, Netmask, RxPackets,
                        RxErrors, TxPackets, TxErrors, RxBytes, TxBytes);
}

Interfaces ParseIfconfig(std::string_view output) {
  Interfaces result;
  // One block at a time: over the whole text the greedy ".*" would take
  // groups from a later interface.
  while (true) {
    const size_t cut = output.find("\n\n");
    const std::string_view block = output.substr(0, cut);
    if (FirstWord(block).empty() || block.find("LOOPBACK") != std::string_view::npos) {
      syslogger::Debugf("Skipping interface %s", FirstWord(block));
    } else {
      if (const auto g = MatchInterfaceBlock(block)) {
        InterfaceData d;
        d.Name = std::string((*g)[1]);
        d.Up = (*g)[0].find("RUNNING") != std::string_view::npos;
        d.MacAddress = std::string((*g)[2]);
        d.IpAddress = std::string((*g)[3]);
        d.Netmask = std::string((*g)[4]);
        d.RxPackets = Counter((*g)[5]);
        d.RxErrors = Counter((*g)[6]);
        d.TxPackets = Counter((*g)[7]);
        d.TxErrors = Counter((*g)[8]);
        d.RxBytes = Counter((*g)[9]);
        d.TxBytes = Counter((*g)[10]);
        syslogger::Debugf("Parsed interface %v", d);
        result[d.Name] = std::move(d);
      } else {
        syslogger::Warningf("Unable to parse Interface %s", FirstWord(block));
      }
    }
    if (cut == std::string_view::npos) break;
    output.remove_prefix(cut + 2);
  }
  return result;
}

Interfaces GetInterfaces() {
  auto out = RunNetTool("ifconfig", {});
  if (!out) {
    syslogger::Errorf("Failed to parse ifconfig: %s", out.error());
    return {};
  }
  return ParseIfconfig(*out);
}

}  // namespace sys
