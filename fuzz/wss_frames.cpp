// WebSocket frames from the stream server as the client decodes them.
// Decoding must not depend on how the bytes arrive: the first byte chooses
// the chunk size (and a payload limit), the rest is the stream.  What the
// client encodes decodes back unchanged.  A decoder with a payload limit
// yields what one without yields, up to the first frame past the limit,
// and never holds much more than the limit.
#include <string>

#include "conn/url.h"
#include "fuzz/fuzz.h"
#include "wssconn/frames.h"

namespace {

// A frame as the client would send it decodes back to itself.
void CheckEncoding(const wssconn::Frame& f) {
  wssconn::FrameDecoder d;
  d.Feed(wssconn::EncodeClientFrame(f.op, f.payload));
  auto back = d.Next();
  if (!back || !*back || !(*back)->fin || (*back)->op != f.op || (*back)->payload != f.payload)
    fuzz::Fail("an encoded frame does not decode back to itself");
}

// Every frame the decoder yields, in a printable form; false on a protocol
// error.
bool Drain(wssconn::FrameDecoder& d, std::string& out) {
  for (;;) {
    auto f = d.Next();
    if (!f) return false;
    if (!*f) return true;
    CheckEncoding(**f);
    out += std::to_string(static_cast<int>((*f)->op)) + ((*f)->fin ? "F:" : "-:") + (*f)->payload + '|';
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  if (in.empty()) return 0;
  const std::size_t step = data[0] % 32 + 1;
  in.remove_prefix(1);
  wssconn::FrameDecoder whole, pieces;
  std::string a, b;
  whole.Feed(in);
  const bool okA = Drain(whole, a);
  bool okB = true;
  for (std::size_t pos = 0; pos < in.size() && okB; pos += step) {
    pieces.Feed(in.substr(pos, step));
    okB = Drain(pieces, b);
  }
  if (okA != okB || a != b) fuzz::Fail("decoding depends on the chunking");

  const std::size_t limit = step * (data[0] / 32 + 1) * 4;
  wssconn::FrameDecoder capped(limit);
  std::string c;
  bool okC = true, limitHit = false;
  for (std::size_t pos = 0; pos < in.size() && okC; pos += step) {
    capped.Feed(in.substr(pos, step));
    for (;;) {
      auto f = capped.Next();
      if (!f) {
        okC = false;
        limitHit = f.error().message == wssconn::readLimitText;
        break;
      }
      if (!*f) break;
      if ((*f)->payload.size() > limit) fuzz::Fail("a frame past the limit was yielded");
      c += std::to_string(static_cast<int>((*f)->op)) + ((*f)->fin ? "F:" : "-:") + (*f)->payload + '|';
    }
    // A header (at most 14 bytes), the limit, and one chunk.
    if (okC && capped.Buffered() > limit + 14 + step) fuzz::Fail("the capped decoder buffers past its limit");
  }
  if (limitHit ? !b.starts_with(c) : (c != b || okC != okB))
    fuzz::Fail("the limit changed the frames before the first one past it");
  if (auto c = wssconn::ParseClosePayload(std::string(in.substr(0, 125)))) (void)conn::CloseText(c->first, c->second);
  return 0;
}
