/*
 * Checks the pack encoding against byte strings put together by hand, so that a mistake shared by
 * encoder and decoder would still show. U32 and ElementBytes build the expected or incoming bytes
 * without calling serialize. The tests cover exact output, a round trip, decoding of input in the
 * bridge's own form, and malformed input.
 */
#include "softether/softEtherProtocol/pack.h"

#include <gtest/gtest.h>

namespace softEtherProtocol {
namespace {

std::string U32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// name, type code, values already encoded
std::string ElementBytes(const std::string& name, std::uint32_t type, std::uint32_t count, const std::string& values) {
  // The count is passed apart from the values, so a test can announce more values than it
  // supplies.
  return U32(name.size() + 1) + name + U32(type) + U32(count) + values;
}

TEST(Pack, FunctionNameFlushIsThe38Bytes) {
  auto bytes = serialize(Pack{{"function_name", Str("Flush")}});
  ASSERT_TRUE(bytes);
  // The sizes are 4 for the element count, 4 + 13 for the name, 4 for the type, 4 for the value
  // count and 4 + 5 for the text: 38 in all. The name length reads 14 because it is sent one
  // higher than the 13 characters.
  const std::string want = U32(1) + U32(14) + "function_name" + U32(2) + U32(1) + U32(5) + "Flush";
  EXPECT_EQ(want.size(), 38u);
  EXPECT_EQ(*bytes, want);
}

TEST(Pack, RoundTripOfEveryEncodableKind) {
  // The explicit length 3 keeps the leading zero byte, at which a plain literal would end.
  Pack p{{"n", Element{typeInt, {7u, 0xFFFFFFFFu}}},
         {"raw", Raw(std::string("\0\x01\xff", 3))},
         {"s", Str("")},
         {"u", UStr("h\xc3\xa9llo")}};
  auto bytes = serialize(p);
  ASSERT_TRUE(bytes);
  // The bridge terminates unicode strings with a zero that the decoder drops;
  // our encoder sends none, so the decoded value lacks its last byte.
  auto back = deserializeData(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ((*back)["n"], p["n"]);
  EXPECT_EQ((*back)["raw"], p["raw"]);
  EXPECT_EQ((*back)["s"], p["s"]);
  EXPECT_EQ(std::get<std::string>((*back)["u"].values[0]), "h\xc3\xa9ll");
  // A 64-bit integer can be decoded but not encoded, so it is left out of the round trip.
  EXPECT_FALSE(serialize(Pack{{"t", Element{typeInt64, {std::uint64_t{1}}}}}));
}

TEST(Pack, DecodesValuesAsTheBridgeSendsThem) {
  std::string in = U32(5) +
                   ElementBytes("hello", typeUString, 1, U32(6) + std::string("hello\0", 6)) +
                   ElementBytes("empty", typeUString, 1, U32(0)) +
                   ElementBytes("plain", typeString, 1, U32(6) + std::string("hello\0", 6)) +
                   ElementBytes("time", typeInt64, 1, U32(1) + U32(2)) +
                   ElementBytes("odd", 9, 3, "");
  auto p = deserializeData(in);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(std::get<std::string>((*p)["hello"].values[0]), "hello");
  EXPECT_EQ(std::get<std::string>((*p)["empty"].values[0]), "");
  // The zero is removed from unicode strings alone; a plain string keeps all six bytes.
  EXPECT_EQ(std::get<std::string>((*p)["plain"].values[0]), std::string("hello\0", 6));
  // The high word comes first: 1 and then 2 make 0x100000002.
  EXPECT_EQ(std::get<std::uint64_t>((*p)["time"].values[0]), 0x100000002ull);
  // Three values are announced with no bytes behind them, yet the element is kept under its name
  // with an empty list.
  EXPECT_TRUE((*p)["odd"].values.empty());
}

TEST(Pack, ShapeProblemsAreErrors) {
  const std::string one = ElementBytes("a", typeInt, 1, U32(1));
  struct Case {
    const char* what;
    std::string in;
    bool ok;
  } cases[] = {
      {"empty", "", false},
      {"count only", U32(0), true},
      {"fewer elements than announced", U32(2) + one, false},
      {"value cut short", U32(1) + ElementBytes("a", typeInt, 2, U32(1)), false},
      {"string longer than the input", U32(1) + ElementBytes("a", typeString, 1, U32(100) + "ab"), false},
      {"name length zero", U32(1) + U32(0) + U32(0) + U32(0), false},
      {"huge count of an unknown kind", U32(1) + ElementBytes("a", 77, 0xFFFFFFFF, ""), true},
      {"later list of a repeated name wins", U32(2) + one + ElementBytes("a", typeInt, 1, U32(2)), true},
  };
  for (const auto& c : cases) {
    auto p = deserializeData(c.in);
    EXPECT_EQ(p.has_value(), c.ok) << c.what;
  }
  // Picked by position: index 7 is the repeated-name case, so a case inserted before it shifts
  // this number.
  auto p = deserializeData(cases[7].in);
  EXPECT_EQ(std::get<std::uint32_t>((*p)["a"].values[0]), 2u);
}

}  // namespace
}  // namespace softEtherProtocol
