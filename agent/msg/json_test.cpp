#include "msg/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace msg {
namespace {

using nlohmann::json;

TEST(WriteJson, Values) {
  struct Case {
    json value;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {-42, "-42"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {300.0, "300"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {123456789.125, "123456789.125"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {json::array({1, "a", nullptr}), R"([1,"a",null])"},
      {json::object(), "{}"},
      {json::array(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJson(c.value), c.want) << c.value.dump();
}

TEST(WriteJson, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an
      // encoded surrogate and an overlong form, each bad byte replaced.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJson(c.in), c.want) << c.in;
}

TEST(WriteJson, ObjectKeysInByteOrderWithoutSpaces) {
  json v = {{"b", 1}, {"a", {{"z", true}, {"Z", false}}}, {"\xc3\xa9", 2}, {"<", "x"}};
  EXPECT_EQ(WriteJson(v), R"({"\u003c":"x","a":{"Z":false,"z":true},"b":1,"é":2})");
}

TEST(ReadJson, NumbersBecomeFloats) {
  auto v = ReadJson(R"({"i":300,"n":-7,"big":18446744073709551615,"l":[1,{"x":2}],"f":0.5})");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_TRUE((*v)["i"].is_number_float());
  EXPECT_EQ((*v)["i"].get<double>(), 300.0);
  EXPECT_EQ((*v)["n"].get<double>(), -7.0);
  EXPECT_EQ((*v)["big"].get<double>(), 18446744073709551615.0);
  EXPECT_TRUE((*v)["l"][0].is_number_float());
  EXPECT_TRUE((*v)["l"][1]["x"].is_number_float());
  EXPECT_EQ(WriteJson(*v), R"({"big":18446744073709552000,"f":0.5,"i":300,"l":[1,{"x":2}],"n":-7})");
}

TEST(ReadJson, InvalidUtf8InStringsIsReplaced) {
  auto v = ReadJson("{\"k\":\"a\xff\"}");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ((*v)["k"].get<std::string>(), "a\xef\xbf\xbd");
}

TEST(ReadJson, Failures) {
  EXPECT_FALSE(ReadJson("").has_value());
  EXPECT_FALSE(ReadJson("{\"a\":}").has_value());
  EXPECT_FALSE(ReadJson("{\"a\":1} x").has_value());
  EXPECT_FALSE(ReadJson("[1e400]").has_value());
  auto deep = ReadJson(std::string(10001, '[') + std::string(10001, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "exceeded max depth");
  EXPECT_TRUE(ReadJson(std::string(10000, '[') + std::string(10000, ']')).has_value());
  // Brackets inside strings don't count as nesting.
  EXPECT_TRUE(ReadJson("\"" + std::string(20000, '[') + "\"").has_value());
}

}  // namespace
}  // namespace msg

#include "utils/record.h"

namespace {

TEST(WriteJsonRecords, FieldsKeepDeclaredOrderInsideSortedMaps) {
  nlohmann::json data = {{"system", utils::Record({{"serialNumber", "S<1>"}, {"upTime", 5}, {"latitude", 0.5}})},
                         {"allowTunnel", false}};
  EXPECT_EQ(msg::WriteJson(data),
            R"({"allowTunnel":false,"system":{"serialNumber":"S\u003c1\u003e","upTime":5,"latitude":0.5}})");
}

}  // namespace
