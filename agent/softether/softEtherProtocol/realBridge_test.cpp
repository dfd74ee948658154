// Against the real bridge: run by the system tests inside a namespace where
// the bridge listens on 127.0.0.1:443 (SOFTETHER_REAL=1); skipped otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "softether/connection/log.h"
#include "softether/softEtherProtocol/softEther.h"
#include "syslogger/syslogger.h"
#include "syslogger/testing.h"

namespace softEtherProtocol {
namespace {

// A log sink that writes straight to stderr, so the client's messages appear among the test's own
// output.
void ToStderr(int severity, const std::source_location& loc, std::string message) {
  std::fprintf(stderr, "%d %s:%u: %s\n", severity, loc.file_name(), static_cast<unsigned>(loc.line()), message.c_str());
}

// Only the exact value "1" turns the tests on; an unset variable gives a null pointer, which is
// tested before the comparison.
bool Real() {
  const char* v = std::getenv("SOFTETHER_REAL");
  return v && std::string(v) == "1";
}

// TCP_NODELAY of each of this process's sockets connected to the bridge.
std::vector<int> NoDelayOfBridgeSockets() {
  // One entry is returned per matching socket, so comparing with {1} checks two things: there is
  // exactly one connection to port 443, and it has the option set.
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // getpeername fails for files, pipes and unconnected sockets, including the descriptor that
    // the directory listing itself holds open, so these are passed over.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != 443)
      continue;
    int on = 0;
    socklen_t size = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0) found.push_back(on);
  }
  return found;
}

TEST(RealBridge, LogsInWithTheEmptyPasswordAndCalls) {
  if (!Real()) GTEST_SKIP() << "needs the real bridge (SOFTETHER_REAL=1)";
  // Set before the login so that messages from the login are shown too.
  connection::SetLogSink(&ToStderr);
  auto api = InitSoftEtherConnection("127.0.0.1:443");
  ASSERT_TRUE(api) << api.error().message;
  auto listeners = (*api)->EnumListener();
  ASSERT_TRUE(listeners) << listeners.error().message;
  EXPECT_TRUE(listeners->count(443));
  ASSERT_TRUE((*api)->ConfigureListeners({443}));
  // Compared as a whole map: after the call 443 must be the one listener left, and enabled.
  // value() throws on an error, which gtest reports as a failure.
  EXPECT_EQ((*api)->EnumListener().value(), (std::map<std::uint16_t, bool>{{443, true}}));
  auto links = (*api)->EnumLink("BRIDGE");
  ASSERT_TRUE(links) << links.error().message;
  auto bridges = (*api)->EnumLocalBridge();
  ASSERT_TRUE(bridges) << bridges.error().message;
  auto flushed = (*api)->Flush();
  EXPECT_TRUE(flushed) << flushed.error().message;
  // Each call is a small request waiting for its answer: none may wait
  // behind Nagle for the bridge's delayed ACK.
  EXPECT_EQ(NoDelayOfBridgeSockets(), std::vector<int>{1});
  // Closed last, because the socket check above needs the connection still open.
  EXPECT_TRUE((*api)->Close());
}

TEST(RealBridge, RefusedLogin) {
  // The second variable only has to exist; its value is not read.
  if (!Real() || !std::getenv("SOFTETHER_EXPECT_REFUSAL")) GTEST_SKIP() << "needs a bridge with a password";
  syslogger::testing::CapturedLog log;
  connection::SetLogSink(&syslogger::Emit);
  auto api = InitSoftEtherConnection("127.0.0.1:443");
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message, "FAILED to Authenticate with SoftEther Server");
  int refusals = 0;
  // Each match adds one, as true converts to 1. A single failed call is expected to log three
  // refusals while returning one error.
  for (const auto& m : log.Messages()) refusals += m.starts_with("FAILED to Authenticate with SoftEther Server error :");
  EXPECT_EQ(refusals, 3) << log.Text();
  connection::SetLogSink(nullptr);
}

}  // namespace
}  // namespace softEtherProtocol
