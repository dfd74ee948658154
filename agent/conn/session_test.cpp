#include "conn/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace conn
