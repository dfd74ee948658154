#include "utils/strconv.h"

#include <charconv>
#include <string>

#include "utils/format.h"

namespace utils {

Expected<std::int64_t> ParseInt(std::string_view text, std::string_view func) {
  const auto fail = [&](const char* reason) {
    return Fail(std::string(func) + ": parsing " + Quote(text) + ": " + reason);
  };
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!allDigits) return fail("invalid syntax");
  // from_chars takes a leading minus but no plus.
  std::string_view forParse = text[0] == '+' ? digits : text;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(forParse.data(), forParse.data() + forParse.size(), v);
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (ec != std::errc() || ptr != forParse.data() + forParse.size()) return fail("invalid syntax");
  return v;
}

}  // namespace utils
