#include "utils/readers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>

namespace utils {
namespace {

// A member reader playing back a script of results and logging its closing.
struct Scripted : Reader, Closer {
  struct Step {
    std::string data = {};
    bool eof = false;
    std::optional<std::string> err = std::nullopt;
  };
  Scripted(std::string name, std::deque<Step> steps, std::vector<std::string>* log)
      : name(std::move(name)), steps(std::move(steps)), log(log) {}
  ReadResult Read(std::span<char> buf) override {
    if (steps.empty()) return ReadResult::Eof();
    Step s = steps.front();
    steps.pop_front();
    size_t n = std::min(buf.size(), s.data.size());
    std::copy_n(s.data.begin(), n, buf.begin());
    if (s.err) return ReadResult::Failed(n, Error(*s.err));
    return s.eof ? ReadResult::Eof(n) : ReadResult::Ok(n);
  }
  Status Close() override {
    log->push_back("close " + name);
    if (closeErr) return Fail(*closeErr);
    return {};
  }
  std::string name;
  std::deque<Step> steps;
  std::vector<std::string>* log;
  std::optional<std::string> closeErr;
};

std::unique_ptr<Reader> Member(std::string name, std::deque<Scripted::Step> steps, std::vector<std::string>* log) {
  return std::make_unique<Scripted>(std::move(name), std::move(steps), log);
}

std::string Got(const std::vector<char>& buf, const ReadResult& r) { return std::string(buf.data(), r.n); }

TEST(Concat, JoinsMembersAndClosesEachAsItEnds) {
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Reader>> members;
  members.push_back(Member("a", {{"ab"}}, &log));
  members.push_back(Member("empty", {}, &log));
  members.push_back(Member("b", {{"c"}, {"d", true}}, &log));
  Concat c(std::move(members));

  std::vector<char> buf(3);
  auto r = c.Read(buf);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(Got(buf, r), "abc");
  EXPECT_EQ(log, (std::vector<std::string>{"close a", "close empty"}));

  buf.assign(10, 0);
  r = c.Read(buf);
  EXPECT_TRUE(r.eof);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Got(buf, r), "d");
  EXPECT_EQ(log.back(), "close b");

  r = c.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.eof);
  EXPECT_TRUE(c.Close());
  EXPECT_EQ(log.size(), 3u) << "used-up members are not closed again";
}

TEST(Concat, TwoEmptyTwoWithTenByteBuffer) {
  std::vector<std::unique_ptr<Reader>> members;
  members.push_back(std::make_unique<StringReader>("12"));
  members.push_back(std::make_unique<StringReader>(""));
  members.push_back(std::make_unique<StringReader>("34"));
  auto c = NewConcat(std::move(members));
  std::vector<char> buf(10);
  auto r = c->Read(buf);
  EXPECT_EQ(Got(buf, r), "1234");
  EXPECT_TRUE(r.eof);
  EXPECT_TRUE(c->Read(std::span<char>()).ok()) << "an empty buffer reads nothing, at once";
}

TEST(Concat, PassesFailuresAndGuardsAgainstNoProgress) {
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Reader>> members;
  members.push_back(Member("a", {{"x"}, {"y", false, "disk on fire"}, {"z", true}}, &log));
  std::deque<Scripted::Step> stuck(Concat::kMaxEmptyReads + 5, Scripted::Step{});
  members.push_back(Member("stuck", stuck, &log));
  members.push_back(Member("never", {{"q", true}}, &log));
  Concat c(std::move(members));

  std::vector<char> buf(8);
  auto r = c.Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, "disk on fire");
  EXPECT_EQ(Got(buf, r), "xy") << "bytes before the failure are kept";
  EXPECT_TRUE(log.empty()) << "a failing member is not closed";

  r = c.Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, Concat::kNoProgress);
  EXPECT_EQ(Got(buf, r), "z");

  EXPECT_TRUE(c.Close());
  EXPECT_EQ(log, (std::vector<std::string>{"close a", "close stuck", "close never"}));
  EXPECT_TRUE(c.Read(buf).eof);
}

TEST(LazyReader, OpensOnFirstReadAndRetriesFailedOpen) {
  std::vector<std::string> log;
  int opens = 0;
  Scripted* member = nullptr;
  LazyReader lr(MakeOpener([&]() -> Expected<std::unique_ptr<Reader>> {
    if (++opens == 1) return Fail("not yet");
    auto m = std::make_unique<Scripted>("m", std::deque<Scripted::Step>{{"ab"}, {"c", true}}, &log);
    member = m.get();
    return m;
  }));
  EXPECT_EQ(opens, 0);
  std::vector<char> buf(8);
  auto r = lr.Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, "not yet");
  EXPECT_EQ(r.n, 0u);

  r = lr.Read(buf);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(Got(buf, r), "ab");
  EXPECT_EQ(opens, 2);

  member->closeErr = "close failed";
  r = lr.Read(buf);
  EXPECT_EQ(Got(buf, r), "c");
  ASSERT_TRUE(r.err) << "the end of the member brings the result of closing it";
  EXPECT_EQ(r.err->message, "close failed");
  EXPECT_EQ(log, std::vector<std::string>{"close m"});

  r = lr.Read(buf);
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(lr.Close());
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(log.size(), 1u);
}

TEST(LazyReader, EndOfStreamComesOneReadLaterAndCloseBeforeReadNeverOpens) {
  bool opened = false;
  LazyReader never(MakeOpener([&]() -> Expected<std::unique_ptr<Reader>> {
    opened = true;
    return std::make_unique<StringReader>("x");
  }));
  EXPECT_TRUE(never.Close());
  std::vector<char> buf(4);
  EXPECT_TRUE(never.Read(buf).eof);
  EXPECT_FALSE(opened);

  std::vector<std::string> log;
  LazyReader lr(MakeOpener([&]() -> Expected<std::unique_ptr<Reader>> {
    return Member("m", {{"hi", true}}, &log);
  }));
  auto r = lr.Read(buf);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(Got(buf, r), "hi");
  EXPECT_TRUE(lr.Read(buf).eof);

  LazyReader early(MakeOpener([&]() -> Expected<std::unique_ptr<Reader>> {
    return Member("e", {{"a"}, {"b"}}, &log);
  }));
  ASSERT_TRUE(early.Read(buf).ok());
  auto closed = early.Close();
  EXPECT_TRUE(closed);
  EXPECT_EQ(log, (std::vector<std::string>{"close m", "close e"}));
  EXPECT_TRUE(early.Close()) << "closing twice does nothing";
  EXPECT_EQ(log.size(), 2u);
}

TEST(Readers, LogFilesThroughLazyConcat) {
  std::string dir = ::testing::TempDir();
  std::string one = dir + "/readers_one.log";
  std::ofstream(one) << "first\n";
  std::string missing = dir + "/readers_missing.log";
  std::remove(missing.c_str());

  std::vector<std::unique_ptr<Reader>> members;
  members.push_back(std::make_unique<StringReader>("head\n"));
  for (const std::string& path : {one, missing, one}) {
    members.push_back(NewLazyReader(MakeOpener([path]() -> Expected<std::unique_ptr<Reader>> {
      auto f = FileReader::Open(path);
      if (!f) return std::make_unique<StringReader>("");
      return std::unique_ptr<Reader>(std::move(*f));
    })));
  }
  Concat c(std::move(members));
  std::string all;
  std::vector<char> buf(4);
  for (;;) {
    auto r = c.Read(buf);
    all.append(buf.data(), r.n);
    ASSERT_FALSE(r.err) << r.err->message;
    if (r.eof) break;
  }
  EXPECT_EQ(all, "head\nfirst\nfirst\n");

  auto f = FileReader::Open(missing);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message.find("readers_missing.log"), std::string::npos);
  StringReader plain("x");
  EXPECT_TRUE(TryClose(plain)) << "a reader that cannot be closed is not an error";
  std::remove(one.c_str());
}

}  // namespace
}  // namespace utils
