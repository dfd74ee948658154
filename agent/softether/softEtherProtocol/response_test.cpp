/*
 * Feeds responses to the assembler in many different cuts and checks that the outcome never
 * depends on where they fall. Body and Response build a valid answer, and FeedAll reports which
 * piece completed it, so the tests can also tell that it finishes no later than the last body
 * byte. Failures and the line parser's CR handling are tested on their own.
 */
#include "softether/softEtherProtocol/response.h"

#include <gtest/gtest.h>

namespace softEtherProtocol {
namespace {

std::string Body() { return *serialize(Pack{{"random", Raw("0123456789abcdefghij")}}); }

std::string Response(const std::string& body, const std::string& trailer = "") {
  return "HTTP/1.1 200 OK\r\nDate: x\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: Keep-Alive\r\n\r\n" + body + trailer;
}

// Feeds the pieces; the outcome and the index of the piece that completed it.
std::pair<std::optional<utils::Expected<Pack>>, std::size_t> FeedAll(const std::vector<std::string>& pieces) {
  responseAssembler a;
  // Stops at the first outcome, so later pieces are not fed to an assembler that has finished.
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (auto r = a.Feed(pieces[i])) return {std::move(r), i};
  return {std::nullopt, pieces.size()};
}

TEST(ResponseAssembler, EveryTwoAndThreeWaySplitGivesTheSamePack) {
  const std::string whole = Response(Body(), "TRAILING BYTES");
  const Pack want = *deserializeData(Body());
  // The trailer "TRAILING BYTES" is 14 characters long.
  const std::size_t end = whole.size() - 14;  // the body's end
  for (std::size_t i = 0; i <= whole.size(); ++i) {
    auto [r, at] = FeedAll({whole.substr(0, i), whole.substr(i)});
    ASSERT_TRUE(r && *r) << "split at " << i;
    EXPECT_EQ(**r, want);
    // If the first piece reaches the body's end, it completes the response alone (index 0);
    // otherwise the second piece does. The cuts at both ends of the text also feed or leave an
    // empty piece.
    EXPECT_EQ(at, i >= end ? 0u : 1u) << i;
  }
  // The first cut moves in steps of three to keep the number of pairs down; the second takes every
  // position from there to the body's end.
  for (std::size_t i = 0; i <= end; i += 3)
    for (std::size_t j = i; j <= end; ++j) {
      auto [r, at] = FeedAll({whole.substr(0, i), whole.substr(i, j - i), whole.substr(j)});
      ASSERT_TRUE(r && *r) << i << " " << j;
      EXPECT_EQ(**r, want);
    }
  // One byte at a time.
  std::vector<std::string> bytes;
  for (char c : whole) bytes.emplace_back(1, c);
  auto [r, at] = FeedAll(bytes);
  ASSERT_TRUE(r && *r);
  // Piece indexes equal byte offsets here, so the last body byte, at end - 1, must complete the
  // response.
  EXPECT_EQ(at, end - 1);
}

TEST(ResponseAssembler, Failures) {
  struct Case {
    const char* what;
    std::string in;
    std::string error;  // empty: incomplete
  } cases[] = {
      {"status 403", "HTTP/1.1 403 Forbidden\r\n\r\n", "response failed status is not 200"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", "strconv.Atoi: parsing \"1x\": invalid syntax"},
      {"no length: empty body does not decode", "HTTP/1.1 200 OK\r\n\r\n", "EOF"},
      {"body still missing", Response(Body()).substr(0, 90), ""},
      {"lone line feeds end no line", "HTTP/1.1 200 OK\n\n\n", ""},
  };
  for (const auto& c : cases) {
    responseAssembler a;
    auto r = a.Feed(c.in);
    if (c.error.empty()) {
      // No outcome at all means more input is awaited, which differs from an outcome that holds an
      // error.
      EXPECT_FALSE(r) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what;
      ASSERT_FALSE(*r) << c.what;
      EXPECT_EQ(r->error().message, c.error) << c.what;
    }
  }
}

TEST(LineParser, CarriageReturnRules) {
  lineParser p;
  // The final CR is left undecided until more input comes. The next chunk starts with another CR,
  // so the first becomes part of the line and the second, with its LF, ends it.
  p.Append("a\rb\nc\r");
  EXPECT_FALSE(p.ReadLine());
  p.Append("\r\nnext");
  auto line = p.ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "a\rb\nc\r");
  EXPECT_FALSE(p.ReadLine());
}

}  // namespace
}  // namespace softEtherProtocol
