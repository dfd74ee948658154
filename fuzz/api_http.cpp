// The local status API's HTTP request path: the input is what a client sends
// on one connection (requests may be pipelined).  Every request read gets
// exactly one well-formed answer, in order: 200 with a JSON body for /status
// and /logs, 404 for any other path, no body for HEAD.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/agentInfo.h"
#include "api/apiService.h"
#include "fuzz/agent_env.h"
#include "fuzz/fuzz.h"
#include "msg/json.h"

namespace {

namespace http = boost::beast::http;

struct Expected {
  bool head;
  bool found;
};

// The requests the server should answer, parsed independently of it: up to
// the first one that does not parse or does not keep the connection open.
std::vector<Expected> Requests(std::string_view in) {
  std::vector<Expected> out;
  while (!in.empty()) {
    http::request_parser<http::string_body> p;
    p.eager(true);
    boost::beast::error_code ec;
    std::size_t used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec || !p.is_done()) break;
    in.remove_prefix(used);
    const auto& req = p.get();
    std::string target(req.target());
    if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
    out.push_back({req.method() == http::verb::head, target == "/status" || target == "/logs"});
    if (!req.keep_alive()) break;
  }
  return out;
}

std::string Hex(std::string_view s) {
  std::string out;
  char b[4];
  for (unsigned char c : s.substr(0, 200)) std::snprintf(b, sizeof b, "%02x", c), out += b;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool files = [] {
    std::ofstream(fuzz::AgentEnv() + "/vlmr/logs/messages") << "Dec 14 10:00:00 agent: started\n";
    return true;
  }();
  (void)files;
  const std::string_view in = fuzz::Text(data, size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::Fail("socketpair");
  std::string answers;
  std::thread client([&] {
    std::string_view rest = in;
    while (!rest.empty()) {
      ssize_t n = ::send(fds[0], rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fds[0], SHUT_WR);
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answers.append(buf, static_cast<std::size_t>(n));
  });
  api::ServeConnection(fds[1]);
  ::close(fds[1]);
  client.join();
  ::close(fds[0]);

  const std::vector<Expected> expected = Requests(in);
  std::string_view out = answers;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    http::response_parser<http::string_body> p;
    p.eager(true);
    p.skip(expected[i].head);
    boost::beast::error_code ec;
    std::size_t used = p.put(boost::asio::buffer(out.data(), out.size()), ec);
    if (!ec && !p.is_done() && !expected[i].head) p.put_eof(ec);
    if (ec || !p.is_done())
      fuzz::Fail("answer " + std::to_string(i) + " missing or malformed: " + ec.message() + " in " + Hex(out));
    out.remove_prefix(used);
    const auto& res = p.get();
    const auto want = expected[i].found ? http::status::ok : http::status::not_found;
    if (res.result() != want) fuzz::Fail("answer " + std::to_string(i) + " has the wrong status");
    if (expected[i].found && !expected[i].head && !msg::ReadJson(res.body()))
      fuzz::Fail("answer " + std::to_string(i) + " is no JSON");
  }
  if (!out.empty()) fuzz::Fail("answers past the requests: " + Hex(out));
  return 0;
}
