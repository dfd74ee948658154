#include "conn/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "conn/url.h"
#include "utils/testing_descriptors.h"

namespace conn {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A loopback port with nothing listening.
std::string ClosedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return std::to_string(ntohs(a.sin_port));
}

std::string DialText(const std::string& address) {
  auto url = ParseWsUrl(address);
  if (!url) return "bad url: " + url.error().message;
  auto s = Dial(*url, utils::TlsConfig(), std::chrono::seconds(10), SessionHooks{});
  return s ? "connected" : s.error().message;
}

TEST(Dial, ALookupShortOfDescriptorsTellsSo) {
  const std::string url = "ws://localhost:" + ClosedPort() + "/manager";
  auto results = utils::testing::ShortOfDescriptors([&] { return DialText(url); });
  EXPECT_THAT(results, Contains("dial tcp: lookup localhost: too many open files"));
  EXPECT_THAT(results, Not(Contains(HasSubstr("no such host"))));
  EXPECT_THAT(DialText(url), HasSubstr("connect: connection refused"));
  EXPECT_EQ(DialText("ws://nosuch.invalid:" + ClosedPort() + "/manager"),
            "dial tcp: lookup nosuch.invalid: no such host");
}

// Queued messages go out in order, small ones (held inside the string) as
// whole as large ones, and a blocking write after them waits for them all.
// Once the peer is gone a queued write fails, and so does every later one,
// queued or not: a sender learns of the broken connection and stops.
TEST(Session, QueuedWritesKeepTheirOrderAndAFailureStopsLaterOnes) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  std::vector<std::pair<std::string, bool>> got;
  std::thread peer([&] {
    beast::websocket::stream<asio::ip::tcp::socket> ws(acceptor.accept());
    ws.read_message_max(1 << 20);
    ws.accept();
    for (;;) {
      beast::flat_buffer buf;
      ws.read(buf);
      got.emplace_back(beast::buffers_to_string(buf.data()), ws.got_binary());
      if (!ws.got_binary()) break;
    }
    ws.next_layer().close();  // gone, without a close handshake
  });

  auto url = ParseWsUrl("ws://127.0.0.1:" + std::to_string(port) + "/files");
  ASSERT_TRUE(url);
  auto s = Dial(*url, utils::TlsConfig(), std::chrono::seconds(10), SessionHooks{});
  ASSERT_TRUE(s) << s.error().message;
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(i % 3 == 0 ? std::to_string(i) : std::string(static_cast<size_t>(i) * 97, static_cast<char>(i)));
    ASSERT_TRUE((*s)->QueueBinary(sent.back()));
  }
  ASSERT_TRUE((*s)->Write("last"));
  peer.join();
  ASSERT_EQ(got.size(), sent.size() + 1);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].first, sent[i]) << "message " << i;
    EXPECT_TRUE(got[i].second);
  }
  EXPECT_EQ(got.back().first, "last");
  EXPECT_GT((*s)->LastWritten().time_since_epoch().count(), 0);

  utils::Status st;
  for (int i = 0; i < 100000 && st; ++i) st = (*s)->QueueBinary(std::string(4096, 'x'));
  ASSERT_FALSE(st) << "writes into a closed connection kept succeeding";
  EXPECT_THAT(st.error().message, HasSubstr("write tcp 127.0.0.1:"));
  EXPECT_FALSE((*s)->QueueBinary("more"));
  EXPECT_FALSE((*s)->WriteBinary("more"));
}

}  // namespace
}  // namespace conn
