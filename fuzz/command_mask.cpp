// The masking of passwords in the VPN bridge tool's command lines (tunnel
// scripts and texts of messages, before they are logged): read as the tool
// reads them, the masked text holds the same commands and words, each
// password value shown as "******" and everything else unchanged.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "msg/secrets.h"

namespace {

using Commands = std::vector<std::vector<std::string>>;

// The words of each command as the tool reads them: commands end at a
// comma or a line break, words at a space outside double quotes; quotes
// and tabs are dropped.
Commands read(std::string_view text) {
  Commands out(1);
  std::string word;
  bool inWord = false, quoted = false;
  auto endWord = [&] {
    if (inWord) out.back().push_back(word);
    word.clear();
    inWord = quoted = false;
  };
  for (char c : text) {
    if (c == ',' || c == '\n' || c == '\r') {
      endWord();
      out.emplace_back();
    } else if (c == ' ' && !quoted) {
      endWord();
    } else {
      inWord = true;
      if (c == '"')
        quoted = !quoted;
      else if (c != '\t')
        word += c;
    }
  }
  endWord();
  return out;
}

bool secretName(std::string_view name) {
  if (name.empty()) return false;
  std::string n(name);
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::string_view("password").starts_with(n) || msg::IsSecretKey(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  const std::string out = msg::MaskCommandPasswords(in);
  if (msg::MaskCommandPasswords(out) != out) fuzz::Fail("masking a masked text changed it");
  const Commands before = read(in), after = read(out);
  if (before.size() != after.size()) fuzz::Fail("commands added or lost");
  for (std::size_t c = 0; c < before.size(); ++c) {
    if (before[c].size() != after[c].size()) fuzz::Fail("words added or lost");
    bool valueNext = false;
    for (std::size_t w = 0; w < before[c].size(); ++w) {
      const std::string& a = before[c][w];
      const std::string& b = after[c][w];
      std::string expected = a;
      const bool param = a.size() >= 2 && (a[0] == '/' || a[0] == '-');
      if (valueNext && !param) {
        expected = std::string(msg::kMasked);
      } else if (param) {
        std::size_t sep = a.find(':');
        if (sep == std::string::npos) sep = a.find('=');
        if (secretName(std::string_view(a).substr(1, sep == std::string::npos ? std::string::npos : sep - 1)) &&
            sep != std::string::npos && sep + 1 < a.size())
          expected = a.substr(0, sep + 1) + std::string(msg::kMasked);
      }
      valueNext = param && a[0] == '/' && a.find_first_of(":=") == std::string::npos &&
                  secretName(std::string_view(a).substr(1));
      // The brackets around a whole script stay after its last value.
      const bool lastOfText = c + 1 == before.size() && w + 1 == before[c].size() && !in.empty() && in.back() != ' ' &&
                              in.back() != ',' && in.back() != '\n' && in.back() != '\r';
      if (lastOfText && expected != a) {
        const auto kept = a.find_last_not_of(']');
        if (kept != std::string::npos) expected += a.substr(kept + 1);
      }
      if (b != expected) fuzz::Fail("word \"" + a + "\" reads \"" + b + "\", not \"" + expected + "\"");
    }
  }
  return 0;
}
