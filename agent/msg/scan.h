#pragma once
// Low-level helpers of the JSON reader and writer: UTF-8 decoding and a scan
// over the raw text of an object's members.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace msg {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes the UTF-8 sequence at s[i]; an invalid or truncated sequence gives
// {kRuneError, 1}, so each bad byte is replaced on its own.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);
bool IsValidUtf8(std::string_view s);

// Fails with "exceeded max depth" when objects and arrays nest more than
// 10000 levels deep.
utils::Status CheckDepth(std::string_view text);

// One member of an object as it appears in the text: the key's raw quoted
// string and the value's raw text (without surrounding white space).
struct RawMember {
  std::string_view key;
  std::string_view value;
};

// Splits the members of the object that starts at the first non-space byte of
// `text`.  The text must already be known to be valid JSON.
std::vector<RawMember> ScanObject(std::string_view text);

}  // namespace msg
