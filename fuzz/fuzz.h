// What a fuzz target includes: the entry point libFuzzer calls with each
// input, and the report of a property that does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

// Reports a broken property of the current input and aborts; libFuzzer
// saves the input as a crash.
[[noreturn]] void Fail(const std::string& what);

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
