#include "softether/softEtherProtocol/sha0/sha0.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string Hex(const sha0::Sum20& s) {
  std::string out;
  char b[3];
  for (auto c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// The published SHA-0 test vectors (FIPS 180, 1993), and the same digests
// written in uneven pieces so the block buffering is exercised.
TEST(Sha0, PublishedVectors) {
  struct Case {
    std::string input;
    const char* want;
  } cases[] = {
      {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
      {std::string(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(sha0::Sum(c.input)), c.want) << c.input.substr(0, 20);
    sha0::digest d;
    for (std::size_t pos = 0, step = 1; pos < c.input.size(); pos += step, step = step * 3 % 127 + 1)
      d.Write(std::string_view(c.input).substr(pos, step));
    EXPECT_EQ(Hex(d.Sum()), c.want);
    d.Reset();
    d.Write(c.input);
    EXPECT_EQ(Hex(d.Sum()), c.want);
  }
}

}  // namespace
