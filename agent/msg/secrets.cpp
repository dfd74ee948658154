#include "msg/secrets.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "msg/json.h"

namespace msg {
namespace {

std::string lower(std::string_view s) {
  std::string k(s);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return k;
}

bool isSecretParameter(std::string_view name) {
  if (name.empty()) return false;
  const std::string n = lower(name);
  return std::string_view("password").starts_with(n) || IsSecretKey(n);
}

// The agent splits a bridge script at commas and feeds it a line at a time.
bool endsCommand(char c) { return c == ',' || c == '\n' || c == '\r'; }

struct Word {
  std::string_view raw;  // as written, quotes included
  std::string text;      // as the tool reads it: quotes and tabs dropped

  bool isParameter() const { return text.size() >= 2 && (text[0] == '/' || text[0] == '-'); }
};

// The word starting at `at`, and where it ends.  The tool drops tabs from
// its input before it splits a line, so only spaces part words.
Word wordAt(std::string_view line, std::size_t at, std::size_t& end) {
  bool quoted = false;
  end = at;
  Word w;
  while (end < line.size() && !endsCommand(line[end]) && (quoted || line[end] != ' ')) {
    const char c = line[end++];
    if (c == '"')
      quoted = !quoted;
    else if (c != '\t')
      w.text += c;
  }
  w.raw = line.substr(at, end - at);
  return w;
}

// The agent strips the brackets around a whole script before the tool sees
// it: they are no part of the last value, and stay shown after its mask.
std::string_view scriptEnd(const Word& w, bool last) {
  const auto kept = std::string_view(w.text).find_last_not_of(']');
  if (!last || kept == std::string_view::npos) return {};
  return std::string_view(w.text).substr(kept + 1);
}

// The word with its value masked when it is a secret parameter; `maskNext`
// is set when it is one without a value of its own.  `last`: the word ends
// the text.
std::string maskedWord(const Word& w, bool last, bool& maskNext) {
  maskNext = false;
  const std::string& t = w.text;
  if (!w.isParameter()) return std::string(w.raw);
  std::size_t sep = t.find(':');
  if (sep == std::string::npos) sep = t.find('=');
  const std::string_view name = std::string_view(t).substr(1, sep == std::string::npos ? std::string::npos : sep - 1);
  if (!isSecretParameter(name)) return std::string(w.raw);
  if (sep == std::string::npos) {
    maskNext = t[0] == '/';
    return std::string(w.raw);
  }
  if (sep + 1 == t.size()) return std::string(w.raw);  // no value to hide
  // Written as it was up to the separator, then the mask, closing a quote
  // that was open there.
  std::string out;
  bool quoted = false;
  std::size_t seen = 0;
  for (char c : w.raw) {
    out += c;
    if (c == '"') {
      quoted = !quoted;
    } else if (c != '\t' && seen++ == sep) {
      break;
    }
  }
  out += kMasked;
  if (quoted) out += '"';
  out += scriptEnd(w, last);
  return out;
}

// The JSON string token at in[i] (quotes included), its end in `end`;
// false when it is none.
bool stringToken(std::string_view in, std::size_t i, std::size_t& end) {
  if (i >= in.size() || in[i] != '"') return false;
  for (std::size_t j = i + 1; j < in.size(); ++j) {
    const char c = in[j];
    if (c == '\\') {
      ++j;
    } else if (c == '"') {
      end = j + 1;
      return true;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex4(std::string_view s, std::size_t at, unsigned& v) {
  if (at + 4 > s.size()) return false;
  v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return false;
    v = v * 16 + static_cast<unsigned>(h);
  }
  return true;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// The text of a string token (quotes excluded).  The writer shows each
// byte that is no UTF-8 as the escape of U+FFFD, and a real U+FFFD as it
// is: the escape reads back as one such byte (0xff), which the writer
// shows as the same escape again.
bool decodeString(std::string_view body, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) return false;
    switch (body[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned v = 0;
        if (!hex4(body, i + 1, v)) return false;
        i += 4;
        if (v == 0xfffd) {
          out += '\xff';
        } else if (v >= 0xd800 && v < 0xdc00) {
          unsigned lo = 0;
          if (i + 2 < body.size() && body[i + 1] == '\\' && body[i + 2] == 'u' && hex4(body, i + 3, lo) &&
              lo >= 0xdc00 && lo < 0xe000) {
            i += 6;
            appendUtf8(out, 0x10000 + ((v - 0xd800) << 10) + (lo - 0xdc00));
          } else {
            out += '\xff';
          }
        } else if (v >= 0xdc00 && v < 0xe000) {
          out += '\xff';
        } else {
          appendUtf8(out, static_cast<char32_t>(v));
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Only a parameter ("/x" or "-x") can be a password: a text without either
// sign comes out of MaskCommandPasswords as it went in.
bool mayHoldPasswords(std::string_view text) { return text.find_first_of("/-") != std::string_view::npos; }

// The string token `token`, its command passwords masked, or its value
// hidden; false when its escapes are broken.
bool appendMaskedString(std::string& out, std::string_view token, bool hide, std::string& scratch) {
  const std::string_view body = token.substr(1, token.size() - 2);
  std::string_view text = body;
  if (body.find('\\') != std::string_view::npos) {
    if (!decodeString(body, scratch)) return false;
    text = scratch;
  }
  if (hide) {
    out += '"';
    out += kMasked;
    out += '"';
  } else if (!mayHoldPasswords(text)) {
    out.append(token);
  } else if (std::string masked = MaskCommandPasswords(text); masked == text) {
    out.append(token);
  } else {
    AppendJsonString(out, masked);
  }
  return true;
}

// The length of the literal or number at in[i], 0 when there is none.
std::size_t scalarToken(std::string_view in, std::size_t i) {
  for (std::string_view word : {"true", "false", "null"})
    if (in.substr(i, word.size()) == word) return word.size();
  std::size_t j = i;
  auto digits = [&] {
    const std::size_t from = j;
    while (j < in.size() && in[j] >= '0' && in[j] <= '9') ++j;
    return j > from;
  };
  if (j < in.size() && in[j] == '-') ++j;
  if (j < in.size() && in[j] == '0') {
    ++j;
  } else if (!digits()) {
    return 0;
  }
  if (j < in.size() && in[j] == '.') {
    ++j;
    if (!digits()) return 0;
  }
  if (j < in.size() && (in[j] == 'e' || in[j] == 'E')) {
    ++j;
    if (j < in.size() && (in[j] == '+' || in[j] == '-')) ++j;
    if (!digits()) return 0;
  }
  return j - i;
}

}  // namespace

std::optional<std::string> MaskJsonText(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::string key, scratch;
  std::vector<char> open;  // '{' or '[' of each container around the value
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto skipSpace = [&] {
    while (i < n && (in[i] == ' ' || in[i] == '\t' || in[i] == '\n' || in[i] == '\r')) ++i;
  };
  bool secret = false;  // the value is a secret member's
  for (;;) {
    // A value.
    skipSpace();
    if (i >= n) return std::nullopt;
    const char c = in[i];
    bool ended = true;  // the value ended here (no container opened)
    if (c == '{' || c == '[') {
      out += c;
      ++i;
      skipSpace();
      if (i < n && in[i] == (c == '{' ? '}' : ']')) {
        out += in[i++];
      } else {
        if (open.size() >= 10000) return std::nullopt;
        open.push_back(c);
        ended = false;
      }
    } else if (c == '"') {
      std::size_t end = 0;
      if (!stringToken(in, i, end) || !appendMaskedString(out, in.substr(i, end - i), secret, scratch))
        return std::nullopt;
      i = end;
    } else {
      const std::size_t start = i;
      i += scalarToken(in, i);
      if (i == start) return std::nullopt;
      if (secret) {
        out += '"';
        out += kMasked;
        out += '"';
      } else {
        out.append(in.substr(start, i - start));
      }
    }
    secret = false;
    // After the value: the next member or element, or the end of
    // containers.
    for (;;) {
      if (!ended) break;
      skipSpace();
      if (open.empty()) {
        if (i != n) return std::nullopt;
        return out;
      }
      if (i >= n) return std::nullopt;
      const char d = in[i];
      if (d == ',') {
        out += ',';
        ++i;
        break;
      }
      if (d != (open.back() == '{' ? '}' : ']')) return std::nullopt;
      out += d;
      ++i;
      open.pop_back();
    }
    if (!open.empty() && open.back() == '{') {
      // A member: its key decides whether a plain value is hidden.
      skipSpace();
      std::size_t end = 0;
      if (!stringToken(in, i, end)) return std::nullopt;
      const std::string_view token = in.substr(i, end - i);
      const std::string_view body = token.substr(1, token.size() - 2);
      if (body.find('\\') == std::string_view::npos) {
        secret = IsSecretKey(body);
      } else {
        if (!decodeString(body, key)) return std::nullopt;
        secret = IsSecretKey(key);
      }
      out.append(token);
      i = end;
      skipSpace();
      if (i >= n || in[i] != ':') return std::nullopt;
      out += ':';
      ++i;
    }
  }
}

bool IsSecretKey(std::string_view key) {
  const std::string k = lower(key);
  for (std::string_view word : {"pass", "psk", "secret", "token"})
    if (k.find(word) != std::string::npos) return true;
  return k.ends_with("key");
}

std::string MaskCommandPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool maskNext = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || endsCommand(text[i])) {
      if (endsCommand(text[i])) maskNext = false;
      out += text[i++];
      continue;
    }
    std::size_t end = 0;
    const Word w = wordAt(text, i, end);
    if (maskNext && !w.isParameter()) {
      maskNext = false;
      out += kMasked;
      out += scriptEnd(w, end == text.size());
    } else {
      out += maskedWord(w, end == text.size(), maskNext);
    }
    i = end;
  }
  return out;
}

nlohmann::json MaskSecrets(const nlohmann::json& v) {
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(MaskSecrets(e));
    return out;
  }
  if (v.is_string()) return MaskCommandPasswords(v.get_ref<const std::string&>());
  if (!v.is_object()) return v;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : v.items()) {
    if (value.is_structured()) out[name] = MaskSecrets(value);
    else
      out[name] = IsSecretKey(name) ? nlohmann::json(kMasked) : MaskSecrets(value);
  }
  return out;
}

std::string LoggableTextForm(const DeviceMessage& m) {
  DeviceMessage copy = m;
  copy.Data = MaskSecrets(copy.Data);
  return copy.TextForm();
}

}  // namespace msg
