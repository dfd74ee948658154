#include "sys/osRelease.h"

#include <fstream>
#include <sstream>

#include "syslogger/syslogger.h"
#include "utils/devpath.h"

namespace sys {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Length of the valid UTF-8 sequence at the start of s, or 0.
size_t Utf8Length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n;
  char32_t min;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  char32_t r = b0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one character (or escape) of a quoted literal from the front of
// s and appends it to out.  False on a syntax error.
bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
  const char c = s[0];
  if (c == quote) return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    // An invalid byte stands for U+FFFD.
    const size_t n = Utf8Length(s);
    if (n == 0) {
      AppendUtf8(out, 0xFFFD);
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
    return true;
  }
  if (c != '\\') {
    out += c;
    s.remove_prefix(1);
    return true;
  }
  if (s.size() < 2) return false;
  const char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case '\\': out += '\\'; return true;
    case '\'':
    case '"':
      if (e != quote) return false;
      out += e;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      char32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        const int x = Unhex(s[j]);
        if (x < 0) return false;
        v = (v << 4) | static_cast<char32_t>(x);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out += static_cast<char>(v);  // a single byte, not necessarily UTF-8
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendUtf8(out, v);
      return true;
    }
    default:
      if (e < '0' || e > '7') return false;
      if (s.size() < 2) return false;
      unsigned v = static_cast<unsigned>(e - '0');
      for (size_t j = 0; j < 2; ++j) {
        if (s[j] < '0' || s[j] > '7') return false;
        v = (v << 3) | static_cast<unsigned>(s[j] - '0');
      }
      s.remove_prefix(2);
      if (v > 255) return false;
      out += static_cast<char>(v);
      return true;
  }
}

}  // namespace

std::optional<std::string> UnquoteLiteral(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  const char quote = s.front();
  if (quote == '`') {
    const std::string_view body = s.substr(1, s.size() - 2);
    if (s.back() != '`' || body.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : body) {
      if (c != '\r') out += c;
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return std::nullopt;
  std::string out;
  std::string_view rest = s.substr(1);
  while (!rest.empty() && rest.front() != quote) {
    if (rest.front() == '\n' || !UnquoteChar(rest, quote, out)) return std::nullopt;
    if (quote == '\'') break;  // one character only
  }
  if (rest.size() != 1 || rest.front() != quote) return std::nullopt;
  if (quote == '\'' && out.empty()) return std::nullopt;
  return out;
}

utils::Expected<OsReleaseFile> ParseOsRelease(std::string_view text) {
  OsReleaseFile values;
  int lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineNo;
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return utils::Fail(utils::Sprintf("Line %d: %s", lineNo, line));
    }
    const std::string key(Trim(line.substr(0, eq)));
    std::string value = UnquoteLiteral(Trim(line.substr(eq + 1))).value_or("");
    syslogger::Debugf("Parsed line: %s = %s", key, value);
    values[key] = std::move(value);
  }
  return values;
}

utils::Expected<OsReleaseFile> LoadOsReleaseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    syslogger::Errorf("Unable to load file: %s", path);
    return std::unexpected(utils::SysError("open", path));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseOsRelease(text.str());
}

OsReleaseFile getOsReleaseDetails() {
  auto file = LoadOsReleaseFile(utils::DevicePath("/etc/os-release"));
  if (!file) {
    syslogger::Error("Unable to load version information");
    return {};
  }
  return std::move(*file);
}

}  // namespace sys
