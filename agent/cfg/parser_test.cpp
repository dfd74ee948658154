/*
 * Checks Parse with tables of inputs and expected maps or error texts, and Generate with one map
 * split into private and public lines. The parser needs no set-up, so each case stands alone.
 */
#include "cfg/parser.h"

#include <gtest/gtest.h>

#include "cfg/generator.h"

namespace cfg {
namespace {

TEST(Parse, Lines) {
  struct Case {
    std::string name;
    std::string in;
    ConfigMap want;
  };
  const Case cases[] = {
      {"spaces around key and value", "web/pass = abc\n", {{"web", {{"pass", "abc"}}}}},
      {"first slash and first equals", "a/b/c=d=e", {{"a", {{"b/c", "d=e"}}}}},
      {"section kept as written", "  lan /ip=1.2.3.4  \r\n", {{"lan ", {{"ip", "1.2.3.4"}}}}},
      {"empty key and value", "x/=\n", {{"x", {{"", ""}}}}},
      {"blank lines skipped", "\n   \na/k=1\n\n\tb/k=2\n", {{"a", {{"k", "1"}}}, {"b", {{"k", "2"}}}}},
      {"later line wins", "a/k=1\na/k=2\na/j=3\n", {{"a", {{"k", "2"}, {"j", "3"}}}}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Parse, Errors) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Line numbers in the errors count blank lines: the bad line in the first case is the third. In
  // the last case the overlong line comes before "bad", so its error is the one returned.
  const Case cases[] = {
      {"a/k=1\n\n  no slash here  \n", "Expected '/': failed to parse line 3: no slash here"},
      {"a/k=1\nweb/pass\n", "Expected '=': Failed to parse line 2: web/pass"},
      {"a=b/c\n", "Expected '=': Failed to parse line 1: a=b/c"},
      {"a/k=1\n" + std::string(65536, 'x') + "\nbad\n", "token too long"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    ASSERT_FALSE(got.has_value()) << c.in.substr(0, 40);
    EXPECT_EQ(got.error().message, c.error);
  }
  // "a/k=" is 4 bytes and the value 65531, together exactly maxLineLength, which is still
  // accepted.
  EXPECT_TRUE(Parse("a/k=" + std::string(65531, 'v') + "\n").has_value());  // 65535 bytes
}

TEST(Generate, SplitsPrivateSettings) {
  const ConfigMap config = {{"web", {{"pass", "s3cret"}, {"uname", "admin"}, {"port", "80"}}},
                            {"lan", {{"note", "two\nlines"}}},
                            {"webx", {{"pass", "p"}}}};
  // The expected lines come out ordered by section and key, and a line feed inside a value is
  // written unchanged.
  const auto lines = Generate(config);
  EXPECT_EQ(lines.privateLines, "web/pass=s3cret\nweb/uname=admin\n");
  EXPECT_EQ(lines.publicLines, "lan/note=two\nlines\nweb/port=80\nwebx/pass=p\n");
  EXPECT_TRUE(isPrivate("web", "pass"));
  EXPECT_FALSE(isPrivate("web", "pass2"));
  // Joined with a slash, both pairs read "web/pass", so the section and key must be compared
  // separately.
  EXPECT_FALSE(isPrivate("we", "b/pass"));
}

}  // namespace
}  // namespace cfg
