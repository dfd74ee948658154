/*
 * Computes the 20-byte SHA-0 hash of data given in one or more pieces. Write sends full 64-byte
 * blocks through block, which updates the five state words, and keeps an incomplete remainder in x
 * until more arrives. Sum pads a copy and reads the result from that copy's state.
 */
#include "softether/softEtherProtocol/sha0/sha0.h"

#include <cstring>

namespace sha0 {
namespace {

// n must lie between 1 and 31, as shifting a 32-bit value by 32 is undefined; the calls here use 5
// and 30.
constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

void digest::Reset() {
  h[0] = 0x67452301;
  h[1] = 0xEFCDAB89;
  h[2] = 0x98BADCFE;
  h[3] = 0x10325476;
  h[4] = 0xC3D2E1F0;
  nx = 0;
  len = 0;
}

// Reads exactly 64 bytes from p. The additions rely on unsigned arithmetic wrapping at 2^32.
void digest::block(const std::uint8_t* p) {
  std::uint32_t w[80];
  for (int t = 0; t < 16; ++t)
    w[t] = std::uint32_t(p[4 * t]) << 24 | std::uint32_t(p[4 * t + 1]) << 16 | std::uint32_t(p[4 * t + 2]) << 8 |
           std::uint32_t(p[4 * t + 3]);
  // The one difference from SHA-1: no rotation here.
  for (int t = 16; t < 80; ++t) w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];

  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    std::uint32_t tmp = rotl(a, 5) + f + e + w[t] + k;
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = tmp;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

void digest::Write(std::string_view data) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t n = data.size();
  len += n;
  // Older bytes must be hashed first, so the partial block is filled up before new data is used.
  // If it stays partial, n is now 0 and the steps below do nothing.
  if (nx > 0) {
    std::size_t take = std::min(n, BlockSize - nx);
    std::memcpy(x + nx, p, take);
    nx += take;
    p += take;
    n -= take;
    if (nx == BlockSize) {
      block(x);
      nx = 0;
    }
  }
  for (; n >= BlockSize; p += BlockSize, n -= BlockSize) block(p);
  if (n > 0) {
    std::memcpy(x, p, n);
    nx = n;
  }
}

Sum20 digest::Sum() const {
  // Padding goes into a copy, so the caller can keep writing and ask for a sum again.
  digest d = *this;
  const std::uint64_t bits = len * 8;
  std::uint8_t pad[BlockSize + 8] = {0x80};
  // Brings the length to 56 modulo 64, leaving eight bytes for the bit count. 3 bytes get 53 of
  // padding, making one block; 56 bytes get 64, making two, since the 0x80 byte must fit as well.
  // 64 is the largest case, hence the size of pad.
  std::size_t padLen = (len % 64 < 56) ? 56 - len % 64 : 64 + 56 - len % 64;
  for (int i = 0; i < 8; ++i) pad[padLen + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  d.Write(std::string_view(reinterpret_cast<const char*>(pad), padLen + 8));
  Sum20 out;
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(d.h[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(d.h[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(d.h[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(d.h[i]);
  }
  return out;
}

Sum20 Sum(std::string_view data) {
  digest d;
  d.Write(data);
  return d.Sum();
}

}  // namespace sha0
