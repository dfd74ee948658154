#include "utils/format.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

struct Stringer {
  std::string String() const { return "stringer"; }
};

TEST(Format, Verbs) {
  using utils::Sprintf;
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("Found statsfrequency = %v", 300), "Found statsfrequency = 300"},
      {Sprintf("LATITUDE = %f", 45.5), "LATITUDE = 45.500000"},
      {Sprintf("%f", 0), "0.000000"},
      {Sprintf("%.2f|%5.1f", 3.14159, 2.0), "3.14|  2.0"},
      {Sprintf("%d seconds", 10), "10 seconds"},
      {Sprintf("%d", 7.0), "7"},
      {Sprintf("%02d:%3d:%-3d|", 5, 7, 1), "05:  7:1  |"},
      {Sprintf("%x %x", 255, std::string("AZ")), "ff 415a"},
      {Sprintf("%q", std::string("a\"b\n\x01")), "\"a\\\"b\\n\\x01\""},
      {Sprintf("%s=%s", "k", std::string("v")), "k=v"},
      {Sprintf("%v", utils::Error("boom")), "boom"},
      {Sprintf("%v %v", true, nullptr), "true <nil>"},
      {Sprintf("%v", std::vector<uint8_t>{49, 51}), "[49 51]"},
      {Sprintf("%v", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]"},
      {Sprintf("%+v", nlohmann::json::parse(R"({"x":{"y":[1,"z"]},"a":0.5})")), "map[a:0.5 x:map[y:[1 z]]]"},
      {Sprintf("%v", Stringer{}), "stringer"},
      {Sprintf("100%% %s"), "100% %!s(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, FloatDefaultForm) {
  struct {
    double in;
    const char* want;
  } cases[] = {{300, "300"},       {0.5, "0.5"},          {-2.25, "-2.25"},   {123456, "123456"},
               {1e6, "1e+06"},     {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
               {1e21, "1e+21"},    {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(utils::FormatFloat(c.in), c.want) << c.in;
}

TEST(Format, SprintSpacesOnlyBetweenNonText) {
  EXPECT_EQ(utils::Sprint("FAILED to create file: ", utils::Error("denied")), "FAILED to create file: denied");
  EXPECT_EQ(utils::Sprint("Number of bytes written to file: ", 28), "Number of bytes written to file: 28");
  EXPECT_EQ(utils::Sprint(1, 2, "a", 3), "1 2a3");
}

}  // namespace

#include "utils/record.h"

namespace {

TEST(Format, RecordsPrintTheirValuesInFieldOrder) {
  auto rec = utils::Record({{"zeta", "z"}, {"alpha", 1}, {"mid", nlohmann::json{{"b", 2}, {"a", 1}}}});
  EXPECT_EQ(utils::Sprintf("%v", rec), "{z 1 map[a:1 b:2]}");
  EXPECT_EQ(utils::Plain(rec), (nlohmann::json{{"zeta", "z"}, {"alpha", 1}, {"mid", {{"a", 1}, {"b", 2}}}}));
}

}  // namespace
