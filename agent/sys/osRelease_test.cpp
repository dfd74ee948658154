#include "sys/osRelease.h"

#include <gtest/gtest.h>

#include "sys/sys_testing.h"

namespace sys {
namespace {

using namespace std::string_literals;

TEST(UnquoteLiteral, DecodesLiteralsAndRefusesAnythingElse) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {R"("4")", "4"},
      {R"("")", ""},
      {R"("Velmora RLD50 4.2.17")", "Velmora RLD50 4.2.17"},
      {R"("a\tb\n\\ \"q\"")", "a\tb\n\\ \"q\""},
      {R"("\x41\101\u00e9\U0001F600")", "AA\xc3\xa9\xf0\x9f\x98\x80"},
      {R"("\xff")", "\xff"s},                      // a byte escape need not be UTF-8
      {"\"a\xff\"", "a\xef\xbf\xbd"},              // a raw invalid byte becomes U+FFFD
      {"`raw \\n text`", "raw \\n text"},          // back quotes: taken literally
      {"`a\rb`", "ab"},                            // ... carriage returns dropped
      {"'x'", "x"},
      {R"('\'')", "'"},
      {"4", std::nullopt},                         // unquoted
      {"\"4", std::nullopt},                       // unterminated
      {"\"a\"b\"", std::nullopt},                  // quote inside
      {"'ab'", std::nullopt},                      // more than one character
      {R"("\'")", std::nullopt},                   // \' only in single quotes
      {R"("\q")", std::nullopt},                   // unknown escape
      {R"("\400")", std::nullopt},                 // octal above 255
      {R"("\uD800")", std::nullopt},               // surrogate
      {R"("\x4")", std::nullopt},                  // short hex
      {"\"a\nb\"", std::nullopt},                  // raw line feed
      {"`a`b`", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnquoteLiteral(c.in), c.out) << c.in;
  }
}

TEST(ParseOsRelease, ReadsQuotedValuesAndEmptiesUnquotedOnes) {
  auto f = ParseOsRelease(
      "# release\n"
      "\n"
      "  VERSION=\"4.2.17\"  \n"
      "MAJOR_VER=4\n"
      "MINOR_VER = '2'\n"
      "BUILD_VER=\"17\"\n"
      "BUILD_VER=\"18\"\n"
      "PRETTY=a=b\n"
      "LAST=\"no line feed\"");
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(*f, (OsReleaseFile{{"VERSION", "4.2.17"},
                               {"MAJOR_VER", ""},
                               {"MINOR_VER", "2"},
                               {"BUILD_VER", "18"},
                               {"PRETTY", ""},
                               {"LAST", "no line feed"}}));
}

TEST(ParseOsRelease, LineWithoutKeyFailsTheWholeFile) {
  for (const auto& [text, error] : {std::pair{"A=\"1\"\n  junk line \nB=\"2\"\n", "Line 2: junk line"},
                                    std::pair{"A=\"1\"\n=\"2\"\n", "Line 2: =\"2\""}}) {
    auto f = ParseOsRelease(text);
    ASSERT_FALSE(f.has_value()) << text;
    EXPECT_EQ(f.error().message, error);
  }
}

class OsReleaseFileTest : public testing::DeviceTest {};

TEST_F(OsReleaseFileTest, DeviceReleaseFileOrEmptyMap) {
  testing::WriteFile(Dev("/etc/os-release"), "VERSION=\"4.2.17\"\nVERSION_ID=\"4.2\"\n");
  EXPECT_EQ(getOsReleaseDetails(), (OsReleaseFile{{"VERSION", "4.2.17"}, {"VERSION_ID", "4.2"}}));

  testing::WriteFile(Dev("/etc/os-release"), "VERSION=\"4.2.17\"\nbroken\n");
  EXPECT_TRUE(getOsReleaseDetails().empty());
  EXPECT_NE(Log().find("Unable to load version information"), std::string::npos);

  std::filesystem::remove(Dev("/etc/os-release"));
  EXPECT_TRUE(getOsReleaseDetails().empty());
  EXPECT_NE(Log().find("Unable to load file: " + Dev("/etc/os-release").string()), std::string::npos);
}

}  // namespace
}  // namespace sys
