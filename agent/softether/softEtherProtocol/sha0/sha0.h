#pragma once
// SHA-0: the digest of FIPS 180 as first published (1993), which SHA-1 later
// changed by one rotation in the message schedule.  The bridge's login proof
// is built on it, and OpenSSL no longer carries it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sha0 {

constexpr std::size_t Size = 20;
constexpr std::size_t BlockSize = 64;

using Sum20 = std::array<std::uint8_t, Size>;

// Incremental use: Reset, Write as often as needed, Sum.
class digest {
 public:
  digest() { Reset(); }
  void Reset();
  void Write(std::string_view data);
  // The digest of everything written so far; the state is left unchanged.
  Sum20 Sum() const;

 private:
  void block(const std::uint8_t* p);

  std::uint32_t h[5];
  std::uint8_t x[BlockSize];
  std::size_t nx;
  std::uint64_t len;
};

Sum20 Sum(std::string_view data);

}  // namespace sha0
