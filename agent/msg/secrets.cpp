#include "msg/secrets.h"

#include <algorithm>
#include <cctype>
#include <string>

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

}  // namespace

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
