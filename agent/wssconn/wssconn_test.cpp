#include "wssconn/wssconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conn/session.h"
#include "conn/url.h"
#include "utils/format.h"
#include "utils/testing_descriptors.h"
#include "utils/testing_task.h"
#include "wssconn/address.h"
#include "wssconn/frames.h"
#include "wssconn/transport.h"

namespace wssconn {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) h += {d[c >> 4], d[c & 15]};
  return h;
}

// ------------------------------------------------------------- addresses

TEST(Address, Forms) {
  struct Case {
    std::string addr;
    std::string error;  // empty: parses
    bool tls = false;
    std::string socket = {}, host = {}, port = {}, target = {};
  };
  const Case cases[] = {
      {"wss://unix:///var/run/x.sock/streams", "", true, "/var/run/x.sock", "/var/run/x.sock", "", "/streams"},
      {"ws://unix:///tmp/a.sock/streams?clientId=1&streamId=2", "", false, "/tmp/a.sock", "/tmp/a.sock", "",
       "/streams?clientId=1&streamId=2"},
      {"wss://unix:///var/run/x.sock", "", true, "/var/run/x.sock", "/var/run/x.sock", "", "/"},
      {"wss://unix:///var/run/sock/x.sock/streams",
       "Error parsing address (wss://unix:///var/run/sock/x.sock/streams)"},
      {"wss://unix:///var/run/x.socket", "", true, "/var/run/x.sock", "/var/run/x.sock", "", "/et"},
      {"wss://unix/var/run/x.sock/streams", "Error parsing address (wss://unix/var/run/x.sock/streams)"},
      {"wss://unix:///a.sock/x://y", "Error parsing address (wss://unix:///a.sock/x://y)"},
      {"wss://mgr.example:8443/streams?clientId=a", "", true, "", "mgr.example", "8443", "/streams?clientId=a"},
      {"wss://UNIX:///run/x.sock/streams", "", true, "/run/x.sock", "/run/x.sock", "", "/streams"},
      // Only the host part makes a Unix socket: a stream id may say "unix".
      {"wss://mgr.example/streams?clientId=a&streamId=unix-1", "", true, "", "mgr.example", "443",
       "/streams?clientId=a&streamId=unix-1"},
      {"wss://mgr.example/UNIX/streams", "", true, "", "mgr.example", "443", "/UNIX/streams"},
      {"wss://unixbox.example/streams", "", true, "", "unixbox.example", "443", "/streams"},
      {"ws://mgr.example", "", false, "", "mgr.example", "80", "/"},
      {"https://mgr.example/streams", "malformed ws or wss URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto t = ParseAddress(c.addr);
    if (!c.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->unixSocket, c.socket);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->target, c.target);
  }
}

TEST(Address, ProxyFromEnvironment) {
  struct Case {
    std::string addr;
    std::map<std::string, std::string> env;
    std::string proxy;      // [https://]host:port, empty: direct
    std::string auth = {};  // "user:password" after decoding, "-": none
  };
  const Case cases[] = {
      {"wss://mgr.example/streams", {{"HTTPS_PROXY", "http://proxy:3128"}}, "proxy:3128", "-"},
      {"wss://mgr.example/streams", {{"https_proxy", "proxy"}}, "proxy:80", "-"},
      {"wss://mgr.example/streams", {{"HTTP_PROXY", "http://proxy:3128"}}, ""},
      {"ws://mgr.example/streams", {{"HTTP_PROXY", "http://u:p@proxy:3128"}}, "proxy:3128", "u:p"},
      {"wss://mgr.example/streams", {{"HTTPS_PROXY", "HTTPS://proxy"}}, "https://proxy:443", "-"},
      {"wss://mgr.example/streams",
       {{"HTTPS_PROXY", "https://a%40b:p%3Aw%25%2f@proxy:8443"}},
       "https://proxy:8443",
       "a@b:p:w%/"},
      {"wss://mgr.example/streams", {{"HTTPS_PROXY", "http://only@proxy:1"}}, "proxy:1", "only:"},
      // NO_PROXY: a bare name covers itself and its subdomains, ".name" and
      // "*.name" the subdomains only, "*" every host.
      {"wss://mgr.example/streams", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "other, .example"}}, ""},
      {"wss://mgr.example/streams", {{"HTTPS_PROXY", "proxy:1"}, {"no_proxy", "example"}}, ""},
      {"wss://example/streams", {{"HTTPS_PROXY", "proxy:1"}, {"no_proxy", "example"}}, ""},
      {"wss://example/streams", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", ".example"}}, "proxy:1", "-"},
      {"wss://example/streams", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "*.example"}}, "proxy:1", "-"},
      {"wss://a.b.example/streams", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "*.example"}}, ""},
      {"wss://mgr.example/streams", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "ample"}}, "proxy:1", "-"},
      {"wss://mgr.example/streams", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "*ample,*,example.,."}}, ""},
      {"wss://mgr.example/streams", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "*ample,example.,.,*."}}, "proxy:1", "-"},
      {"wss://mgr.example:8443/streams", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "mgr.example:443"}}, "proxy:1", "-"},
      {"wss://10.1.2.3/streams", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
      {"wss://10.1.2.3/streams", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "11.0.0.0/0"}}, ""},
      // Prefix lengths that are not a number of bits the address has: no range.
      {"wss://[::1:2]/streams", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "::/255"}}, "proxy:1", "-"},
      {"wss://10.1.2.3/streams", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "10.0.0.0/33,11.0.0.0/-1"}}, "proxy:1", "-"},
      {"wss://10.1.2.3/streams",
       {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "10.0.0.0/8x,10.0.0.0/+8,10.0.0.0/"}},
       "proxy:1",
       "-"},
      {"wss://mgr.example/streams", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "*"}}, ""},
      {"wss://localhost:8443/streams", {{"HTTPS_PROXY", "proxy:1"}}, ""},
      {"wss://127.0.0.1:8443/streams", {{"HTTPS_PROXY", "proxy:1"}}, ""},
      {"wss://unix:///run/x.sock/streams", {{"HTTPS_PROXY", "proxy:1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + " " + utils::Sprintf("%v", json(c.env)));
    auto t = ParseAddress(c.addr);
    ASSERT_TRUE(t);
    auto p = ProxyFor(*t, [&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(*p ? ((*p)->tls ? "https://" : "") + (*p)->host + ":" + (*p)->port : "", c.proxy);
    if (*p) {
      EXPECT_EQ((*p)->auth ? (*p)->user + ":" + (*p)->password : "-", c.auth);
    }
  }
}

TEST(Address, UnusableProxySettingsFailWithoutShowingThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"socks5://u:secret@proxy:1", "invalid proxy URL socks5://u:xxxxx@proxy:1: unsupported scheme socks5"},
      {"http://u%zz:secret@proxy:1", "invalid proxy URL http://u%zz:xxxxx@proxy:1: invalid URL escape \"%zz\""},
      {"http://u:se%c@proxy:1", "invalid proxy URL http://u:xxxxx@proxy:1: invalid URL escape in the password"},
      {"http://u:secret@[::1", "invalid proxy URL http://u:xxxxx@[::1"},
  };
  auto t = ParseAddress("wss://mgr.example/streams");
  ASSERT_TRUE(t);
  for (const auto& [setting, error] : cases) {
    SCOPED_TRACE(setting);
    auto p = ProxyFor(*t, [&](const char* n) { return std::string(n) == "HTTPS_PROXY" ? setting.c_str() : nullptr; });
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, error);
  }
}

TEST(Names, StatesAndEvents) {
  EXPECT_EQ(String(ConnectionState::Pending), "Pending");
  EXPECT_EQ(String(ConnectionState::Closed), "Closed");
  EXPECT_EQ(String(static_cast<ConnectionState>(7)), "Unknown");
  EXPECT_EQ(String(MessageType::connectionStarted), "connectionStarted");
  EXPECT_EQ(String(MessageType::messageSent), "messageSent");
  EXPECT_EQ(String(static_cast<MessageType>(0)), "Unknown");
}

TEST(Frames, DecodesFragmentsAndControlFramesFromAByteStream) {
  // A server frame is unmasked; feed a fragmented message with a ping in
  // between, one byte at a time.
  std::string wire = std::string("\x02\x02", 2) + "ab" + std::string("\x89\x01", 2) + "p" +
                     std::string("\x80\x7e\x00\x80", 4) + std::string(128, 'c');
  FrameDecoder d;
  std::vector<Frame> got;
  for (char c : wire) {
    d.Feed(std::string_view(&c, 1));
    for (;;) {
      auto f = d.Next();
      ASSERT_TRUE(f) << f.error().message;
      if (!*f) break;
      got.push_back(**f);
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].op, Opcode::Binary);
  EXPECT_FALSE(got[0].fin);
  EXPECT_EQ(got[1].op, Opcode::Ping);
  EXPECT_EQ(got[1].payload, "p");
  EXPECT_EQ(got[2].op, Opcode::Continuation);
  EXPECT_EQ(got[2].payload, std::string(128, 'c'));

  for (std::string bad : {std::string("\xc2\x00", 2), std::string("\x83\x00", 2), std::string("\x09\x00", 2),
                          std::string("\x89\x7e\x00\x7e", 4)}) {
    FrameDecoder e;
    e.Feed(bad);
    EXPECT_FALSE(e.Next()) << utils::Quote(bad);
  }
}

TEST(Frames, APayloadPastTheLimitIsRefusedAtItsHeader) {
  struct Case {
    std::string head;  // the frame's header, payload not yet in
    bool refused;
  } cases[] = {
      {std::string("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10), true},  // 2^40 bytes
      {std::string("\x82\x7e\x01\x01", 4), true},                           // 257
      {std::string("\x82\x7e\x01\x00", 4), false},                          // 256: waits for it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.head));
    FrameDecoder d(256);
    d.Feed(c.head);
    auto f = d.Next();
    if (c.refused) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message, readLimitText);
    } else {
      ASSERT_TRUE(f);
      EXPECT_FALSE(*f);
    }
  }
}

// ------------------------------------------------------------ the client

struct LogToStderr : testing::Environment {
  void SetUp() override {
    if (std::getenv("WSSCONN_TEST_LOG")) SetLogger([](const std::string& l) { std::fprintf(stderr, "wssconn: %s\n", l.c_str()); });
  }
};
auto* const logEnv = testing::AddGlobalTestEnvironment(new LogToStderr);

TEST(Client, NeedsCertificatesUnlessInsecure) {
  auto c = NewClientConn("wss://localhost/streams", "", false, false, false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "Unable to load TLS configuration: no certificate info specified");
  EXPECT_TRUE(NewClientConn("wss://localhost/streams", "", true, false, false));
}

// The Python peer (tests/sim/ws_peer.py) on pipes: events out, commands in.
class Peer {
 public:
  explicit Peer(std::vector<std::string> extra = {}) {
    dir_ = std::filesystem::temp_directory_path() / ("wssconn-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"/usr/bin/python3", std::string(SOURCE_ROOT) + "/tests/sim/ws_peer.py",
                                     dir_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
    json hello = Next("listening", 60s);
    port = hello["port"];
    proxyPort = hello["proxy"];
    tlsProxyPort = hello["tls_proxy"];
    std::ifstream ca(hello["ca"].get<std::string>());
    std::stringstream ss;
    ss << ca.rdbuf();
    caPem = ss.str();
  }
  ~Peer() {
    close(toPeer_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(fromPeer_);
  }

  void Command(const json& cmd) {
    std::string line = cmd.dump() + "\n";
    ASSERT_EQ(write(toPeer_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next event of the given kind; earlier events are kept in `seen`.
  json Next(const std::string& event, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        json e = json::parse(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        seen.push_back(e);
        if (e["event"] == event) return e;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("peer: no " + event + " event; seen " + Events());
      pollfd p{fromPeer_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(fromPeer_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("peer ended; seen " + Events());
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The events seen so far, data cut short.
  std::string Events() const {
    std::string out;
    for (auto e : seen) {
      if (e.contains("data")) e["data"] = e["data"].get<std::string>().substr(0, 16);
      out += e.dump() + " ";
    }
    return out;
  }

  std::string Url(const std::string& path = "/streams") { return "wss://localhost:" + std::to_string(port) + path; }

  int port = 0, proxyPort = 0, tlsProxyPort = 0;
  std::string caPem;
  std::filesystem::path dir_;
  std::vector<json> seen;

 private:
  pid_t pid_ = -1;
  int toPeer_ = -1, fromPeer_ = -1;
  std::string buf_;
};

// A client connected to the peer on a task of its own; records the states
// its callback saw.  Callbacks run on tasks of their own and may come after
// the client is gone, so what they touch is shared with them.
struct Session {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ConnectionState> states;
  };

  explicit Session(Peer& peer, const std::string& addr, bool pings = false, bool insecure = false) {
    auto c = NewClientConn(addr, peer.caPem, insecure, false, pings);
    if (!c) throw std::runtime_error(c.error().message);
    client = std::move(*c);
    connected = std::async(std::launch::async, [this, seen = seen] {
      return client->Connect([seen](ConnectionState s) {
        std::lock_guard lk(seen->mu);
        seen->states.push_back(s);
        seen->cv.notify_all();
      });
    });
  }
  ~Session() {
    client->Close();
    if (connected.valid()) connected.wait();
  }
  bool WaitState(ConnectionState s) {
    std::unique_lock lk(seen->mu);
    return seen->cv.wait_for(lk, 20s, [&] { return std::find(seen->states.begin(), seen->states.end(), s) != seen->states.end(); });
  }
  std::vector<ConnectionState> States() {
    std::lock_guard lk(seen->mu);
    return seen->states;
  }

  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::unique_ptr<Client> client;
  std::future<utils::Status> connected;
};

TEST(Client, NotConnectedBeforeConnect) {
  std::vector<std::string> log;
  SetLogger([&](const std::string& l) { log.push_back(l); });
  auto c = NewClientConn("wss://localhost:1/streams", "x", false, false, false);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->State(), ConnectionState::Closed);
  EXPECT_TRUE((*c)->IsClosed());
  auto st = (*c)->Send("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Not connected");
  (*c)->Close();
  SetLogger(nullptr);
  logEnv->SetUp();
  EXPECT_THAT(log, testing::Contains("Not connected (state = Closed)"));
  EXPECT_EQ((*c)->String(), "WSSClient {address:wss://localhost:1/streams, proxy:, state:Closed, err:}");
}

TEST(Client, DialFailureFailsWithTheErrorText) {
  Peer peer;
  // The peer's certificate names localhost, not 127.0.0.1's other name.
  struct Case {
    std::string addr;
    std::string error;
  } cases[] = {
      {"wss://localhost:1/streams", "dial tcp localhost:1: connect: connection refused"},
      {"wss://unix:///nonexistent/x.sock/streams", "dial unix /nonexistent/x.sock: connect: no such file or directory"},
      {"wss://unix:///a.sock/b.sock/streams", "Error parsing address (wss://unix:///a.sock/b.sock/streams)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto client = std::move(*NewClientConn(c.addr, peer.caPem, false, false, false));
    auto cb = std::make_shared<std::promise<ConnectionState>>();
    auto st = client->Connect([cb](ConnectionState s) { cb->set_value(s); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_EQ(client->State(), ConnectionState::Failed);
    EXPECT_EQ(cb->get_future().get(), ConnectionState::Failed);
    EXPECT_THAT(client->String(), testing::EndsWith("state:Failed, err:Connect error: " + c.error + "}"));
  }
}

TEST(Client, ConnectFailsWhenItsTasksCannotStart) {
  Peer peer;
  auto client = std::move(*NewClientConn(peer.Url(), peer.caPem, false, false, false));
  std::vector<ConnectionState> states;
  utils::Status st;
  {
    utils::testing::NoTaskStarts none;
    ASSERT_TRUE(none.Active());
    // No task for the callback either: it comes on this one.
    st = client->Connect([&states](ConnectionState s) { states.push_back(s); });
  }
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, testing::HasSubstr("cannot start the connection's task: "));
  EXPECT_EQ(client->State(), ConnectionState::Failed);
  EXPECT_EQ(states, std::vector<ConnectionState>{ConnectionState::Failed});
}

// `n` bytes from the receive queue, whatever pieces they come in (each at
// most receiveChunk bytes); fewer if the queue ends or stays empty.
std::string ReceiveBytes(const utils::ChanPtr<Bytes>& rx, size_t n) {
  std::string got;
  while (got.size() < n) {
    auto piece = rx->RecvFor(20s);
    if (!piece) break;
    EXPECT_LE(piece->size(), receiveChunk);
    got += *piece;
  }
  return got;
}

TEST(Client, BytesBothWaysAsBinaryFrames) {
  Peer peer;
  Session s(peer, peer.Url("/streams?clientId=SN&streamId=7"));
  ASSERT_TRUE(s.WaitState(ConnectionState::Connected));
  EXPECT_EQ(peer.Next("connect")["path"], "/streams?clientId=SN&streamId=7");
  auto rx = s.client->Receive();
  std::string big(70000, 'z');
  peer.Command({{"cmd", "send"}, {"data", Hex("hello")}});
  peer.Command({{"cmd", "send"}, {"data", Hex(big)}});
  EXPECT_EQ(rx->RecvFor(20s), "hello");
  std::string got = ReceiveBytes(rx, big.size());
  EXPECT_TRUE(got == big) << got.size() << " " << s.client->String();
  ASSERT_TRUE(s.client->Send(std::string("\x00\xff", 2)));
  EXPECT_EQ(peer.Next("binary")["data"], "00ff");
  EXPECT_NE(s.client->LocalAddress(), "");
  EXPECT_EQ(s.client->RemoteAddress(), "127.0.0.1:" + std::to_string(peer.port));
}

TEST(Client, ServerCloseIsAnsweredWithItsStatus) {
  struct Case {
    json code;
    std::string answer;
    std::string error;  // Connect's result
  } cases[] = {
      {1000, "03e8", "websocket: close 1000 (normal)"},
      {4001, "0fa1", "websocket: close 4001"},
      {nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.dump());
    Peer peer;
    Session s(peer, peer.Url());
    ASSERT_TRUE(s.WaitState(ConnectionState::Connected));
    auto rx = s.client->Receive();
    peer.Command({{"cmd", "close"}, {"code", c.code}});
    EXPECT_EQ(peer.Next("close")["data"], c.answer);
    ASSERT_EQ(s.connected.wait_for(20s), std::future_status::ready);
    auto st = s.connected.get();
    EXPECT_EQ(st ? "" : st.error().message, c.error);
    // The read error came after Closed: no Failed.
    EXPECT_EQ(s.client->State(), ConnectionState::Closed);
    ASSERT_TRUE(s.WaitState(ConnectionState::Closed));
    EXPECT_THAT(s.States(), testing::Not(testing::Contains(ConnectionState::Failed)));
    EXPECT_EQ(rx->RecvFor(20s), std::nullopt);  // the receive queue ends
    EXPECT_TRUE(rx->Closed());
    EXPECT_FALSE(s.client->Send("late"));
  }
}

TEST(Client, CloseWaitsForQueuedWritesBeforeTheCloseFrame) {
  Peer peer;
  Session s(peer, peer.Url());
  ASSERT_TRUE(s.WaitState(ConnectionState::Connected));
  std::string chunk(1 << 20, 'q');
  for (char tag : {'1', '2', '3'}) {
    chunk[0] = tag;
    ASSERT_TRUE(s.client->Send(chunk));
  }
  s.client->Close();
  EXPECT_EQ(s.client->State(), ConnectionState::Closed);
  for (char tag : {'1', '2', '3'}) EXPECT_EQ(peer.Next("binary")["data"].get<std::string>().substr(0, 4), Hex(std::string(1, tag) + "q"));
  EXPECT_EQ(peer.Next("close")["data"], "");  // our own close frame: no status
  ASSERT_EQ(s.connected.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(s.connected.get());  // the closed socket ends the read without error
  ASSERT_TRUE(s.WaitState(ConnectionState::Closed));
  auto states = s.States();
  EXPECT_THAT(states, testing::UnorderedElementsAre(ConnectionState::Connected, ConnectionState::Closing,
                                                    ConnectionState::Closed));
}

TEST(Client, PingsAnsweredOnlyWithExchangeOn) {
  for (bool exchange : {false, true}) {
    SCOPED_TRACE(exchange);
    Peer peer;
    Session s(peer, peer.Url(), exchange);
    ASSERT_TRUE(s.WaitState(ConnectionState::Connected));
    auto rx = s.client->Receive();
    peer.Command({{"cmd", "ping"}, {"data", "ab"}});
    peer.Command({{"cmd", "send"}, {"data", Hex("x")}});
    ASSERT_EQ(rx->RecvFor(20s), "x");
    // The ping was handled before the message; any pong precedes this echo.
    ASSERT_TRUE(s.client->Send("ack"));
    peer.Next("binary");
    bool ponged = std::any_of(peer.seen.begin(), peer.seen.end(), [](const json& e) { return e["event"] == "pong"; });
    EXPECT_EQ(ponged, exchange);
    auto info = s.client->LastMessageInfo();
    EXPECT_EQ(info.count(MessageType::pingReceived), exchange ? 1u : 0u);
  }
}

TEST(Client, KeepaliveSendsEmptyPongsWhileIdle) {
  Peer peer;
  Session s(peer, peer.Url());
  ASSERT_TRUE(s.WaitState(ConnectionState::Connected));
  s.client->StartKeepalive(100ms);
  EXPECT_EQ(peer.Next("pong")["data"], "");
  s.client->StopKeepalive();
  s.client->StopKeepalive();  // only once; later calls do nothing
}

TEST(Client, TrafficPostponesTheKeepalive) {
  Peer peer;
  Session s(peer, peer.Url());
  ASSERT_TRUE(s.WaitState(ConnectionState::Connected));
  const auto interval = 600ms;
  s.client->StartKeepalive(interval);
  // Messages both ways, each well within the interval of the last.
  auto rx = s.client->Receive();
  auto last = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longestGap{};
  for (int i = 0; i < 30; ++i) {
    if (i % 2) {
      ASSERT_TRUE(s.client->Send("m"));
      peer.Next("binary");
    } else {
      peer.Command({{"cmd", "send"}, {"data", Hex("r")}});
      ASSERT_EQ(rx->RecvFor(20s), "r");
    }
    std::this_thread::sleep_for(interval / 10);
    const auto now = std::chrono::steady_clock::now();
    longestGap = std::max(longestGap, now - std::exchange(last, now));
  }
  if (longestGap >= interval / 2) GTEST_SKIP() << "the machine is too slow here to keep the traffic going";
  EXPECT_FALSE(std::any_of(peer.seen.begin(), peer.seen.end(), [](const json& e) { return e["event"] == "pong"; }))
      << peer.Events();
  // Quiet again: keep-alive frames resume.
  EXPECT_EQ(peer.Next("pong")["data"], "");
}

// The writer, its pings and the keep-alive are served by the connection's
// I/O task: a session costs that one task beside the caller's.
TEST(Client, ASessionRunsOnItsIOTaskAlone) {
  Peer peer;
  Session s(peer, peer.Url(), /*pings=*/true);
  ASSERT_TRUE(s.WaitState(ConnectionState::Connected));
  s.client->StartKeepalive(100ms);
  EXPECT_EQ(peer.Next("pong")["data"], "");
  ASSERT_TRUE(s.client->Send("x"));
  peer.Next("binary");
  const std::vector<std::string> want{"wss-io"};
  auto names = utils::testing::TaskNames("wss-");
  // Short-lived news of the state; a task just started carries its
  // creator's name until it has named itself.
  for (auto until = std::chrono::steady_clock::now() + utils::testing::kLong;
       std::erase(names, "wss-callback"), names != want && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
    names = utils::testing::TaskNames("wss-");
  }
  EXPECT_EQ(names, want);
}

TEST(Client, UnixSocketAddress) {
  Peer probe;  // makes the certificates
  std::string sock = (probe.dir_ / "peer.sock").string();
  Peer peer({"--unix", sock});
  Session s(peer, "wss://unix://" + sock + "/streams?streamId=9");
  ASSERT_TRUE(s.WaitState(ConnectionState::Connected)) << s.client->String();
  EXPECT_EQ(peer.Next("connect")["path"], "/streams?streamId=9");
}

TEST(Client, DialsThroughTheProxyOfTheEnvironment) {
  Peer peer({"--proxy"});
  struct Case {
    std::string proxy;  // HTTPS_PROXY
    std::string auth;   // the Proxy-Authorization line, empty: none
    bool tls;           // TLS to the proxy
  } cases[] = {
      {"http://user:pw@127.0.0.1:" + std::to_string(peer.proxyPort), "Basic dXNlcjpwdw==", false},
      // Percent-encoded user information is decoded first: "us@er:p:w%".
      {"http://us%40er:p%3aw%25@127.0.0.1:" + std::to_string(peer.proxyPort), "Basic dXNAZXI6cDp3JQ==", false},
      // The proxy's certificate names localhost.
      {"https://localhost:" + std::to_string(peer.tlsProxyPort), "", true},
  };
  struct Unset {
    ~Unset() { unsetenv("HTTPS_PROXY"); }
  } unset;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    setenv("HTTPS_PROXY", c.proxy.c_str(), 1);
    // The proxy sends every CONNECT to the peer; the name is only for it.
    Session s(peer, "wss://mgr.proxied.test:" + std::to_string(peer.port) + "/streams", false, true);
    ASSERT_TRUE(s.WaitState(ConnectionState::Connected)) << s.client->String();
    auto p = peer.Next("proxied");
    EXPECT_EQ(p["target"], "mgr.proxied.test:" + std::to_string(peer.port));
    EXPECT_EQ(p["tls"], c.tls);
    const std::string request = p["request"];
    if (c.auth.empty())
      EXPECT_THAT(request, testing::Not(testing::HasSubstr("Proxy-Authorization")));
    else
      EXPECT_THAT(request, testing::HasSubstr("Proxy-Authorization: " + c.auth + "\r\n"));
    EXPECT_EQ(peer.Next("connect")["host"], "mgr.proxied.test:" + std::to_string(peer.port));
    EXPECT_THAT(s.client->String(), testing::HasSubstr("proxy:" + c.proxy));
    auto rx = s.client->Receive();
    peer.Command({{"cmd", "send"}, {"data", Hex("through")}});
    EXPECT_EQ(rx->RecvFor(20s), "through");
  }
}

TEST(Client, TheProxyCertificateIsVerified) {
  Peer peer({"--proxy"});
  std::string proxy = "https://localhost:" + std::to_string(peer.tlsProxyPort);
  setenv("HTTPS_PROXY", proxy.c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("HTTPS_PROXY"); }
  } unset;
  // Roots that did not sign the proxy's certificate.
  std::ifstream rogue(peer.dir_ / "rogue-ca.pem");
  std::stringstream roots;
  roots << rogue.rdbuf();
  auto client = std::move(*NewClientConn("wss://mgr.proxied.test:" + std::to_string(peer.port) + "/streams",
                                         roots.str(), false, false, false));
  auto st = client->Connect(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "proxy: tls: failed to verify certificate: x509: certificate signed by unknown authority");
}

// A frame header announcing `n` bytes (server frames are unmasked).
std::string FrameHead(uint8_t first, uint64_t n) {
  std::string h(1, static_cast<char>(first));
  if (n < 126) return h + static_cast<char>(n);
  if (n <= 0xFFFF) return h + '\x7e' + static_cast<char>(n >> 8) + static_cast<char>(n & 0xFF);
  h += '\x7f';
  for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((n >> shift) & 0xFF);
  return h;
}

TEST(Client, MessagesPastTheLimitCloseTheStreamWith1009) {
  const size_t half = maxMessageSize / 2 + 1;
  struct Case {
    std::string name;
    std::string wire;  // what the server sends
    bool refused;
  } cases[] = {
      // Announced, not sent: the client must not wait for (or buffer) it.
      {"2^40 bytes announced", FrameHead(0x82, uint64_t{1} << 40) + "abc", true},
      {"one byte too many", FrameHead(0x82, maxMessageSize + 1), true},
      {"fragments adding up past the limit",
       FrameHead(0x02, half) + std::string(half, 'a') + FrameHead(0x80, half) + std::string(half, 'b'), true},
      {"exactly the limit", FrameHead(0x82, maxMessageSize) + std::string(maxMessageSize, 'c'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    Session s(peer, peer.Url());
    ASSERT_TRUE(s.WaitState(ConnectionState::Connected));
    auto rx = s.client->Receive();
    peer.Command({{"cmd", "raw"}, {"data", Hex(c.wire)}});
    if (!c.refused) {
      // Whole and in order, in pieces a consumer that stops reading holds
      // few of (the queue's bound is in pieces, not messages).
      EXPECT_TRUE(ReceiveBytes(rx, maxMessageSize) == std::string(maxMessageSize, 'c'));
      EXPECT_TRUE(s.client->IsConnected());
      continue;
    }
    EXPECT_EQ(peer.Next("close")["data"], "03f1");
    ASSERT_EQ(s.connected.wait_for(20s), std::future_status::ready);
    auto st = s.connected.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "websocket: read limit exceeded");
    EXPECT_EQ(s.client->State(), ConnectionState::Failed);
    EXPECT_THAT(s.client->String(), testing::HasSubstr("err:Read error: websocket: read limit exceeded}"));
    EXPECT_EQ(rx->RecvFor(20s), std::nullopt);
  }
}

// ------------------------------------------------------------ the dial

// A TCP listener on 127.0.0.1 that accepts nothing itself: connections
// complete in its backlog and are never answered.
struct SilentListener {
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port = std::to_string(ntohs(a.sin_port));
  }
  ~SilentListener() { close(fd); }
  int fd = -1;
  std::string port;
};

// A lookup that answers only when released: a name server that is silent.
struct HeldLookup {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::chrono::steady_clock::duration hold = std::chrono::hours(1);
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  ~HeldLookup() { Release(); }
  void Release() {
    std::lock_guard lk(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  Lookup Fn(std::vector<std::string> answer = {"127.0.0.1"}) const {
    return [gate = gate, answer](const std::string&) -> utils::Expected<std::vector<std::string>> {
      std::unique_lock lk(gate->mu);
      gate->cv.wait_for(lk, gate->hold, [&] { return gate->open; });
      return answer;
    };
  }
};

// Dial runs on a task of its own so that the test can give up on it.
std::future<utils::Expected<std::unique_ptr<Transport>>> DialAsync(const std::string& host, const std::string& port,
                                                                   DialLimits limits) {
  return std::async(std::launch::async, [=] {
    DialTarget t{true, "", host, port, "/streams"};
    return Dial(t, std::nullopt, utils::TlsConfig("", true), limits);
  });
}

TEST(Dial, OneLimitCoversLookupConnectAndHandshake) {
  SilentListener silent;
  struct Case {
    std::string name;
    std::chrono::milliseconds lookupTakes;  // then answers 127.0.0.1; an hour: never
    std::string error;
  } cases[] = {
      {"silent name server", std::chrono::hours(1), "dial tcp: lookup manager.test: i/o timeout"},
      // The lookup used most of the limit; the handshake has what is left.
      {"slow lookup, silent server", 1500ms, "dial tcp manager.test:" + silent.port + ": i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldLookup lookup;
    lookup.gate->hold = c.lookupTakes;
    const auto limit = 2s;
    const auto start = std::chrono::steady_clock::now();
    auto dial = DialAsync("manager.test", silent.port, DialLimits{limit, lookup.Fn()});
    ASSERT_EQ(dial.wait_for(30s), std::future_status::ready) << "the dial outlived its limit";
    const auto took = std::chrono::steady_clock::now() - start;
    auto tr = dial.get();
    ASSERT_FALSE(tr);
    EXPECT_EQ(tr.error().message, c.error);
    // Lookup and handshake one after the other would take 3.5 s at least.
    EXPECT_LT(took, limit + c.lookupTakes) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  }
}

// Lookups of earlier tests end soon after their release.
bool NoLookupsRunning() {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (LookupsRunning() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return LookupsRunning() == 0;
}

TEST(Dial, LookupsLeftRunningAreBounded) {
  ASSERT_TRUE(NoLookupsRunning());
  HeldLookup lookup;
  SilentListener silent;
  std::vector<std::future<utils::Expected<std::unique_ptr<Transport>>>> dials;
  for (int i = 0; i < maxLookups; ++i)
    dials.push_back(DialAsync("manager.test", silent.port, DialLimits{200ms, lookup.Fn()}));
  for (auto& d : dials) {
    ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(d.get());
  }
  EXPECT_EQ(LookupsRunning(), maxLookups);
  // No further task while those hang; an address needs no lookup at all.
  auto more = Dial(DialTarget{true, "", "manager.test", silent.port, "/"}, std::nullopt, utils::TlsConfig("", true),
                   DialLimits{200ms, lookup.Fn()});
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message, "dial tcp: lookup manager.test: too many lookups in progress");
  auto numeric = Dial(DialTarget{true, "", "127.0.0.1", silent.port, "/"}, std::nullopt, utils::TlsConfig("", true),
                      DialLimits{200ms, lookup.Fn()});
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error().message, "dial tcp 127.0.0.1:" + silent.port + ": i/o timeout");
  lookup.Release();
  EXPECT_TRUE(NoLookupsRunning());
}

// The system's resolver pointed (in a mount namespace of a child process)
// at a local UDP port that never answers.  Needs root; skipped otherwise.
TEST(Dial, SystemLookupWithASilentNameServer) {
  if (std::getenv("WSSCONN_SILENT_DNS_CHILD") != nullptr) {
    const auto start = std::chrono::steady_clock::now();
    auto dial = DialAsync("manager.invalid-silent", "443", DialLimits{1s});
    if (dial.wait_for(15s) != std::future_status::ready) _exit(3);
    auto tr = dial.get();
    const auto took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "dial: %s after %lld ms\n", tr ? "connected" : tr.error().message.c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    _exit(!tr && tr.error().message == "dial tcp: lookup manager.invalid-silent: i/o timeout" ? 0 : 4);
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // The silent server: bound, never read.
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  inet_pton(AF_INET, "127.83.7.1", &a.sin_addr);
  if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) GTEST_SKIP() << "cannot bind 127.83.7.1:53";
  auto dir = std::filesystem::temp_directory_path() / ("wssconn-dns-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "resolv.conf") << "nameserver 127.83.7.1\noptions timeout:30 attempts:1\n";
  std::string resolv = (dir / "resolv.conf").string();
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string filter = "--gtest_filter=Dial.SystemLookupWithASilentNameServer";
  char* argv[] = {self, filter.data(), nullptr};
  std::string env = "WSSCONN_SILENT_DNS_CHILD=1";
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    execve(self, argv, envp.data());
    _exit(78);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(udp);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the dial waited for the lookup; 4: another result (see its output)";
}

// With loopback the only IPv4 address (a link up without one, as the VPN
// bridge's namespace has, or a router whose uplink has no address yet) and a
// hosts file that names localhost for IPv4 alone, the terminal's dial, the
// file streams' and the manager session's all find "localhost": each
// reaches the closed port and is refused.  Needs root for the namespaces;
// skipped otherwise.
TEST(Dial, EveryDialFindsLocalhostWithLoopbackTheOnlyIpv4Address) {
  if (std::getenv("WSSCONN_LOOPBACK_ONLY_CHILD") != nullptr) {
    std::string closedPort;
    {
      SilentListener gone;
      closedPort = gone.port;
    }
    int failures = 0;
    auto check = [&](const char* who, const std::string& result) {
      std::fprintf(stderr, "%s: %s\n", who, result.c_str());
      if (result.find("connect: connection refused") == std::string::npos) ++failures;
    };
    auto terminal = DialAsync("localhost", closedPort, DialLimits{10s}).get();
    check("terminal", terminal ? "connected" : terminal.error().message);
    auto url = conn::ParseWsUrl("wss://localhost:" + closedPort + "/manager");
    if (!url) _exit(5);
    auto session = conn::Dial(*url, utils::TlsConfig("", true), 10s, conn::SessionHooks{});
    check("session", session ? "connected" : session.error().message);
    _exit(failures == 0 ? 0 : 4);
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces";
  auto dir = std::filesystem::temp_directory_path() / ("wssconn-hosts-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n";
  const std::string hosts = (dir / "hosts").string();
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string filter = "--gtest_filter=Dial.EveryDialFindsLocalhostWithLoopbackTheOnlyIpv4Address";
  char* argv[] = {self, filter.data(), nullptr};
  std::string env = "WSSCONN_LOOPBACK_ONLY_CHILD=1";
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    // A link up gets an IPv6 link-local address at once, and no IPv4 one.
    if (std::system("ip link set lo up && ip link add lk0 type veth peer name lk0p && ip link set lk0p up && "
                    "ip link set lk0 up") != 0)
      _exit(77);
    bool linkLocal = false;
    for (int i = 0; i < 500 && !linkLocal; ++i) {
      linkLocal = std::system("ip -6 addr show dev lk0 | grep -q inet6") == 0;
      if (!linkLocal) std::this_thread::sleep_for(20ms);
    }
    if (!linkLocal) _exit(79);
    execve(self, argv, envp.data());
    _exit(78);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78) GTEST_SKIP() << "no network namespace here";
  if (WEXITSTATUS(status) == 79) GTEST_SKIP() << "no IPv6 link-local address here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: a dial did not find localhost (see its output)";
}

TEST(Dial, ALookupShortOfDescriptorsTellsSo) {
  std::string closedPort;
  {
    SilentListener gone;
    closedPort = gone.port;
  }
  auto dial = [&] {
    auto tr = DialAsync("localhost", closedPort, DialLimits{5s}).get();
    return tr ? std::string("connected") : tr.error().message;
  };
  auto results = utils::testing::ShortOfDescriptors(dial);
  EXPECT_THAT(results, ::testing::Contains("dial tcp: lookup localhost: too many open files"));
  EXPECT_THAT(results, ::testing::Not(::testing::Contains(::testing::HasSubstr("no such host"))));
  EXPECT_THAT(dial(), ::testing::HasSubstr("connect: connection refused"));
  EXPECT_EQ(SystemLookup("nosuch.invalid").error().message, "dial tcp: lookup nosuch.invalid: no such host");
}

// A write that ends right as its time limit expires leaves an expiry
// queued behind it; that expiry must not shut the stream for the writes
// that follow.
TEST(Transport, AnOldWriteExpiryDoesNotShutTheStream) {
  Peer peer;
  int firstWritten = 0, rounds = 0;
  for (; rounds < 300 && firstWritten < 50; ++rounds) {
    DialTarget t{true, "", "localhost", std::to_string(peer.port), "/streams"};
    auto tr = Dial(t, std::nullopt, utils::TlsConfig(peer.caPem, false), DialLimits{});
    ASSERT_TRUE(tr) << tr.error().message;
    // No time at all: the expiry and the completion race.
    if (!(*tr)->Write(EncodeClientFrame(Opcode::Binary, "first"), 0s)) continue;
    ++firstWritten;
    auto st = (*tr)->Write(EncodeClientFrame(Opcode::Binary, "second"), 20s);
    ASSERT_TRUE(st) << "round " << rounds << ": " << st.error().message;
  }
  EXPECT_GT(firstWritten, 0) << "no write finished within no time in " << rounds << " rounds";
}

}  // namespace
}  // namespace wssconn
