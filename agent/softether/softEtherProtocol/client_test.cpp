// The client over a scripted transport: a bridge that frames its answers as
// the real one does, answers only what it can read, and can be made to hang,
// to answer with hostile lengths, or to drop the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "softether/connection/connection.h"
#include "softether/softEtherProtocol/softEther.h"
#include "utils/chan.h"
#include "utils/testing_task.h"
#include "utils/thread.h"

namespace softEtherProtocol {
namespace {

using namespace std::chrono_literals;
using connection::Chunk;

std::string BigEndian(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (24 - 8 * i));
  return s;
}

std::uint32_t ReadBigEndian(std::string_view s) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(s[i]);
  return n;
}

std::string Http(const std::string& body, const std::string& length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + length + "\r\n\r\n" + body;
}

class FakeBridge final : public connection::Connector {
 public:
  // What the bridge answers to a call, by procedure name; the default is an
  // "IntValue" of 7.  An empty answer is none at all.
  std::function<std::string(const std::string& function)> answer = [](const std::string&) {
    auto p = serialize(Pack{{"IntValue", Int(7)}});
    return BigEndian(static_cast<std::uint32_t>(p->size())) + *p;
  };
  // The Content-Length the watermark answer announces (empty: its body's).
  std::string watermarkLength;

  ~FakeBridge() override { StopDial(); }

  void Dial(connection::Callback cb) override {
    std::lock_guard lk(mu_);
    callback_ = std::move(cb);
    connectLocked();
  }
  // Closes the connection and connects again at once.
  void ReDial() override {
    std::lock_guard lk(mu_);
    ++redials_;
    if (stopped_) return;
    dropLocked();
    connectLocked();
  }
  utils::ChanPtr<Chunk> ReadData() override {
    std::lock_guard lk(mu_);
    return queue_;
  }
  void StopDial() override {
    std::vector<utils::Thread> tasks;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      dropLocked();
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.Join();
  }
  utils::Status WriteData(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (stopped_ || !outbox_) return utils::Fail("write: not connected");
    in_.append(data);
    while (consumeLocked()) {
    }
    return {};
  }

  // The connection breaks (the bridge restarted, say) and is made again.
  void Break() { ReDial(); }
  // What the bridge read on each connection, in order: "POST <path>", "call
  // <function>", or "unreadable" for bytes it could not take as either.
  std::vector<std::vector<std::string>> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int Redials() {
    std::lock_guard lk(mu_);
    return redials_;
  }
  // Whether a login on the connection `index` (0 the first) came within 10 s.
  bool LoggedIn(std::size_t index) {
    std::unique_lock lk(mu_);
    return loggedInCv_.wait_for(lk, 10s, [&] { return seen_.size() == index + 1 && loggedIn_; });
  }

 private:
  void connectLocked() {
    queue_ = utils::MakeChan<Chunk>(0);
    outbox_ = utils::MakeChan<Chunk>(64);
    in_.clear();
    loggedIn_ = false;
    seen_.emplace_back();
    // Hands the answers over one chunk at a time, to whoever waits.
    tasks_.emplace_back("fake-pump", [q = queue_, out = outbox_] {
      while (auto c = out->Recv())
        if (!q->Send(std::move(*c))) return;
    });
    if (callback_) tasks_.emplace_back("fake-handshake", callback_);
  }
  void dropLocked() {
    if (outbox_) outbox_->Close();
    if (queue_) queue_->Close();
    outbox_ = nullptr;
  }
  void sendLocked(const std::string& bytes) {
    // Answers arrive in pieces, as reads of a socket give them.
    for (std::size_t at = 0; at < bytes.size(); at += 7) outbox_->Send(bytes.substr(at, 7));
  }

  // Takes one whole request from the input; false when none is complete.
  bool consumeLocked() {
    if (in_.empty()) return false;
    if (!loggedIn_) {
      if (!in_.starts_with("POST ")) {
        // Not HTTP: the bridge waits for a request line it never gets.
        seen_.back().push_back("unreadable");
        in_.clear();
        return false;
      }
      const auto end = in_.find("\n\n");
      if (end == std::string::npos) return false;
      const auto lengthAt = in_.find("Content-Length: ");
      const std::size_t length = std::stoul(in_.substr(lengthAt + 16));
      if (in_.size() < end + 2 + length) return false;
      const std::string path = in_.substr(5, in_.find(' ', 5) - 5);
      in_.erase(0, end + 2 + length);
      seen_.back().push_back("POST " + path);
      if (path == "/vpnsvc/connect.cgi") {
        auto body = serialize(Pack{{"random", Raw(std::string(20, 'r'))}});
        sendLocked(Http(*body, watermarkLength.empty() ? std::to_string(body->size()) : watermarkLength));
      } else {
        loggedIn_ = true;
        loggedInCv_.notify_all();
        auto body = serialize(Pack{{"granted", Int(1)}});
        sendLocked(Http(*body, std::to_string(body->size())));
      }
      return true;
    }
    if (in_.size() < 4 || in_.size() < 4 + ReadBigEndian(in_)) return false;
    const std::size_t n = ReadBigEndian(in_);
    auto request = deserializeData(std::string_view(in_).substr(4, n));
    in_.erase(0, 4 + n);
    const std::string function =
        request ? std::get<std::string>(request->at("function_name").values.at(0)) : std::string("?");
    seen_.back().push_back("call " + function);
    if (auto a = answer(function); !a.empty()) sendLocked(a);
    return true;
  }

  std::mutex mu_;
  std::condition_variable loggedInCv_;
  bool stopped_ = false;
  connection::Callback callback_;
  utils::ChanPtr<Chunk> queue_;
  utils::ChanPtr<Chunk> outbox_;
  std::string in_;
  bool loggedIn_ = false;
  int redials_ = 0;
  std::vector<std::vector<std::string>> seen_;
  std::vector<utils::Thread> tasks_;
};

const std::vector<std::string> kLogin = {"POST /vpnsvc/connect.cgi", "POST /vpnsvc/vpn.cgi"};

struct Client {
  FakeBridge* bridge = nullptr;
  std::unique_ptr<Api> api;

  explicit Client(std::chrono::milliseconds callLimit = 10s, std::function<void(FakeBridge&)> setUp = {}) {
    auto t = std::make_unique<FakeBridge>();
    bridge = t.get();
    if (setUp) setUp(*bridge);
    auto r = InitOverConnector(std::move(t), Limits{10s, callLimit});
    if (r)
      api = std::move(*r);
    else
      error = r.error().message;
  }
  std::string error;
};

// After the connection was made again, the client logs in before it lets
// the next call use the connection: a call that went first would read the
// login's HTTP answer as its frame ("HTTP" as a length of 1.2 GB), and the
// login would wait for an answer the call took.
TEST(Client, ACallAfterAReconnectWaitsForTheNewLogin) {
  Client c;
  ASSERT_TRUE(c.api) << c.error;
  ASSERT_EQ(c.api->Flush().value_or(0), 7u);
  c.bridge->Break();  // the new connection's login starts after its pause
  utils::Expected<std::uint32_t> flushed = utils::Fail("not run");
  utils::testing::Task call([&] { flushed = c.api->Flush(); });
  const bool done = call.DoneWithin();
  if (!done) (void)c.api->Close();  // frees the stuck call
  ASSERT_TRUE(done) << "the call after the reconnect never ended";
  ASSERT_TRUE(flushed) << flushed.error().message;
  EXPECT_EQ(*flushed, 7u);
  const auto seen = c.bridge->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{kLogin[0], kLogin[1], "call Flush"}));
  EXPECT_EQ(seen[1], (std::vector<std::string>{kLogin[0], kLogin[1], "call Flush"}));
}

// A bridge that takes a call and never answers fails that call within the
// limit; the connection, out of step, is made again and logged in anew, so
// a late answer is never read as the next call's.
TEST(Client, AnUnansweredCallFailsWithinItsLimit) {
  bool hang = true;
  Client c(300ms, [&](FakeBridge& b) {
    auto normal = b.answer;
    b.answer = [&hang, normal](const std::string& f) { return f == "Flush" && hang ? std::string() : normal(f); };
  });
  ASSERT_TRUE(c.api) << c.error;
  utils::Expected<std::uint32_t> flushed = 0u;
  utils::testing::Task call([&] { flushed = c.api->Flush(); });
  const bool done = call.DoneWithin();
  if (!done) (void)c.api->Close();
  ASSERT_TRUE(done) << "an unanswered call waits forever";
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message, "Failed to get the reponse: no answer within 300 ms");
  EXPECT_EQ(c.bridge->Redials(), 1);
  ASSERT_TRUE(c.bridge->LoggedIn(1));
  hang = false;
  auto again = c.api->Flush();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, 7u);
}

// Lengths past the client's limit fail the exchange at once, whatever the
// bridge goes on to send.
TEST(Client, OverlongAnswersFailCleanly) {
  const std::string tooLong = std::to_string(maxResponseLength + 1);
  struct Case {
    const char* what;
    std::string watermarkLength;
    std::uint32_t callLength;  // 0: the normal answer
    std::string error;         // of the login (with watermarkLength) or of the call
  } cases[] = {
      {"call frame of 4 GiB", "", 0xFFFFFFFFu, "response too long: 4294967295 bytes"},
      {"call frame one past the limit", "", static_cast<std::uint32_t>(maxResponseLength + 1),
       "response too long: " + tooLong + " bytes"},
      {"watermark body past the limit", tooLong, 0, "Failed to connect err: response too long: " + tooLong + " bytes"},
      {"watermark body of 2^63", "9223372036854775807", 0,
       "Failed to connect err: response too long: 9223372036854775807 bytes"},
  };
  for (const auto& k : cases) {
    Client c(10s, [&](FakeBridge& b) {
      b.watermarkLength = k.watermarkLength;
      if (k.callLength) b.answer = [&](const std::string&) { return BigEndian(k.callLength) + std::string(64, 'x'); };
    });
    if (!k.watermarkLength.empty()) {
      ASSERT_FALSE(c.api) << k.what;
      EXPECT_EQ(c.error, k.error) << k.what;
      continue;
    }
    ASSERT_TRUE(c.api) << k.what << ": " << c.error;
    utils::Expected<std::uint32_t> flushed = 0u;
    utils::testing::Task call([&] { flushed = c.api->Flush(); });
    const bool done = call.DoneWithin();
    if (!done) (void)c.api->Close();
    ASSERT_TRUE(done) << k.what;
    ASSERT_FALSE(flushed) << k.what;
    EXPECT_EQ(flushed.error().message, k.error) << k.what;
  }
}

}  // namespace
}  // namespace softEtherProtocol
