#pragma once
// Signed decimal integers as the device's tools print them, with the usual
// failure texts: "<func>: parsing \"x\": invalid syntax" or "... value out
// of range".
#include <cstdint>
#include <string_view>

#include "utils/error.h"

namespace utils {

Expected<std::int64_t> ParseInt(std::string_view text, std::string_view func = "strconv.ParseInt");

}  // namespace utils
