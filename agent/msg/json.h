#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace msg {

// Writes a JSON value the way the manager expects it on the wire: no spaces,
// object keys in ascending byte order, integers as integers, floats in their
// shortest round-trip form (exponent form below 1e-6 and from 1e21 on, e.g.
// "1e-7", "1e+21"), "<" ">" "&" U+2028 U+2029 and control characters as
// \uXXXX escapes (except \n \r \t), invalid UTF-8 as \ufffd.  NaN and
// infinities have no JSON form and are written as null.
std::string WriteJson(const nlohmann::json& value);
void AppendJson(std::string& out, const nlohmann::json& value);

// Appends `s` as a quoted JSON string with the escapes of WriteJson.
void AppendJsonString(std::string& out, std::string_view s);

// Reads a JSON text received from outside: invalid UTF-8 inside strings is
// replaced by U+FFFD, every number becomes a 64-bit float, nesting deeper
// than 10000 levels is refused.
utils::Expected<nlohmann::json> ReadJson(std::string_view text);

// Replaces every invalid UTF-8 byte of `s` by U+FFFD.
std::string ValidUtf8(std::string_view s);

}  // namespace msg
