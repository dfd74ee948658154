// Fuzz entries for what the manager sends to remote terminals: the stream
// client's server address and frame decoder, and the data of the four
// terminal requests.
#include <map>
#include <string>

#include "conn/url.h"
#include "fuzz/driver.h"
#include "msg/message.h"
#include "term/requests.h"
#include "wssconn/address.h"
#include "wssconn/frames.h"

namespace {

using fuzz::Fail;
using fuzz::Register;
using fuzz::Target;
using namespace std::string_literals;

// The address, then (after a NUL) the proxy environment "NAME=value;...".
void Address(std::string_view in) {
  auto nul = in.find('\0');
  std::string addr(in.substr(0, nul));
  std::string env = nul == std::string_view::npos ? "" : std::string(in.substr(nul + 1));
  auto t = wssconn::ParseAddress(addr);
  if (!t) return;
  if (t->target.empty() || t->target[0] != '/') Fail("request path does not start with /");
  if (!t->unixSocket.empty() && (!t->unixSocket.ends_with("sock") || t->unixSocket.find("sock") + 4 != t->unixSocket.size()))
    Fail("socket path holds \"sock\" other than at its end");
  std::map<std::string, std::string> vars;
  for (size_t at = 0; at <= env.size();) {
    size_t end = env.find(';', at);
    if (end == std::string::npos) end = env.size();
    std::string entry = env.substr(at, end - at);
    if (auto eq = entry.find('='); eq != std::string::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    at = end + 1;
  }
  auto p = wssconn::ProxyFor(*t, [&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
  if (p && *p && (!t->unixSocket.empty() || (*p)->host.empty())) Fail("proxy for a Unix socket or without a host");
}

// Decoding must not depend on how the bytes arrive: the first byte chooses
// the chunk size.
void Frames(std::string_view in) {
  if (in.empty()) return;
  const size_t step = static_cast<unsigned char>(in[0]) % 32 + 1;
  in.remove_prefix(1);
  auto drain = [](wssconn::FrameDecoder& d, std::string& out) -> bool {
    for (;;) {
      auto f = d.Next();
      if (!f) return false;
      if (!*f) return true;
      out += std::to_string(static_cast<int>((*f)->op)) + ((*f)->fin ? "F:" : "-:") + (*f)->payload + '|';
    }
  };
  wssconn::FrameDecoder whole, pieces;
  std::string a, b;
  whole.Feed(in);
  bool okA = drain(whole, a), okB = true;
  for (size_t pos = 0; pos < in.size() && okB; pos += step) {
    pieces.Feed(in.substr(pos, step));
    okB = drain(pieces, b);
  }
  if (okA != okB || a != b) Fail("decoding depends on the chunking");
  if (auto c = wssconn::ParseClosePayload(std::string(in.substr(0, 125)))) (void)conn::CloseText(c->first, c->second);
}

// A request's "data" as the manager sends it.
void Requests(std::string_view in) {
  auto m = msg::DeviceMessage::FromJson(in);
  if (!m) return;
  for (const char* verb : {"Unable parse", "Failed to parse"}) {
    auto id = term::StreamId(m->Data, verb);
    if (!id) continue;
    std::string url = term::StreamUrl("wss://mgr/streams", "SN", *id);
    std::string query = url.substr(url.find('?') + 1);
    if (query.find_first_of("#& \r\n", query.find("streamId=")) != std::string::npos)
      Fail("stream id changes the request: " + url);
  }
  for (const char* key : {"columns", "rows"}) (void)term::Dimension(m->Data, key);
}

const std::vector<std::string> kAddressSeeds = {
    "wss://unix:///var/run/x.sock/streams",
    "wss://mgr.example:8443/streams?clientId=a&streamId=b",
    "wss://mgr.example/streams"s + '\0' + "HTTPS_PROXY=http://u:p@proxy:3128;NO_PROXY=.example,10.0.0.0/8",
    "ws://10.1.2.3/x"s + '\0' + "HTTP_PROXY=[::1]:80;NO_PROXY=*",
};
const std::vector<std::string> kFrameSeeds = {
    "\x05\x82\x05"s "hello" "\x89\x00\x88\x02\x03\xe8"s,
    "\x03\x02\x02"s "ab" "\x80\x7e\x00\x03"s "xyz" "\x8a\x01"s "p",
};
const std::vector<std::string> kRequestSeeds = {
    R"({"requestId":"r","deviceId":"d","type":"OpenRshSession","data":{"streamId":"s-1"}})",
    R"({"type":"SetTerminalSize","data":{"streamId":"a&b #\n","columns":132.0,"rows":30}})",
    R"({"type":"SetTerminalSize","data":{"streamId":7,"columns":"80","rows":-1e300}})",
};

const bool kAddress = Register(Target{"wss_address", kAddressSeeds,
                                      {"://", "unix", "sock", "wss", "NO_PROXY=", "HTTPS_PROXY=", ";", "[", "]", ":", "@", "/"},
                                      1024, Address});
const bool kFrames = Register(Target{"wss_frames", kFrameSeeds, {"\x7e", "\x7f", "\x88", "\x89", "\x80", "\x00"}, 4096, Frames});
const bool kRequests = Register(Target{"term_requests", kRequestSeeds,
                                       {"\"streamId\":", "\"columns\":", "\"rows\":", "\"data\":{", "1e9", "-0", "65536"},
                                       2048, Requests});

}  // namespace
