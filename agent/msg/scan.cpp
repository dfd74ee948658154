#include "msg/scan.h"

namespace msg {
namespace {

constexpr int kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// Index just past the string that opens at s[i].
std::size_t SkipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Index just past the value that starts at s[i].
std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const std::size_t left = s.size() - i;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && Continuation(at(1))) return {char32_t(b0 & 0x1F) << 6 | (at(1) & 0x3F), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // Second-byte bounds exclude overlong forms (E0) and surrogates (ED).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (left >= 3 && at(1) >= lo && at(1) <= hi && Continuation(at(2)))
      return {char32_t(b0 & 0x0F) << 12 | char32_t(at(1) & 0x3F) << 6 | (at(2) & 0x3F), 3};
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left >= 4 && at(1) >= lo && at(1) <= hi && Continuation(at(2)) && Continuation(at(3)))
      return {char32_t(b0 & 0x07) << 18 | char32_t(at(1) & 0x3F) << 12 | char32_t(at(2) & 0x3F) << 6 |
                  (at(3) & 0x3F),
              4};
  }
  return {kRuneError, 1};
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [rune, size] = DecodeRune(s, i);
    if (rune == kRuneError && size == 1) return false;
    i += size;
  }
  return true;
}

utils::Status CheckDepth(std::string_view text) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = SkipString(text, i) - 1;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return utils::Fail("exceeded max depth");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return {};
}

std::vector<RawMember> ScanObject(std::string_view s) {
  std::vector<RawMember> members;
  std::size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return members;
  ++i;
  while (true) {
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] != '"') break;  // '}' of an empty object
    const std::size_t keyEnd = SkipString(s, i);
    RawMember m{s.substr(i, keyEnd - i), {}};
    i = SkipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') break;
    i = SkipSpace(s, i + 1);
    const std::size_t valueEnd = SkipValue(s, i);
    m.value = s.substr(i, valueEnd - i);
    members.push_back(m);
    i = SkipSpace(s, valueEnd);
    if (i >= s.size() || s[i] != ',') break;
    ++i;
  }
  return members;
}

}  // namespace msg
