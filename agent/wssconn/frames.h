#pragma once
// WebSocket framing of the client side: frames we send are masked and
// final; frames from the server are decoded from a byte stream.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace wssconn {

enum class Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

inline constexpr uint16_t closeNoStatus = 1005;

std::string EncodeClientFrame(Opcode op, std::string_view payload);
// The payload of a close frame: the status as two big-endian bytes, none
// for closeNoStatus.
std::string ClosePayload(uint16_t code);

struct Frame {
  bool fin = true;
  Opcode op = Opcode::Binary;
  std::string payload;
};

// Status and text of a received close frame (closeNoStatus when empty).
utils::Expected<std::pair<uint16_t, std::string>> ParseClosePayload(const std::string& payload);

// A frame whose payload would pass the decoder's limit.
inline constexpr const char* readLimitText = "websocket: read limit exceeded";

class FrameDecoder {
 public:
  // A frame announcing more than `maxPayload` bytes is refused as soon as
  // its header is in, before its payload is buffered.
  explicit FrameDecoder(uint64_t maxPayload = UINT64_MAX) : max_(maxPayload) {}
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole frame, nothing while more bytes are needed, or a protocol
  // error (readLimitText for a frame past the limit).
  utils::Expected<std::optional<Frame>> Next();
  // Bytes fed and not yet taken by a frame.
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  uint64_t max_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace wssconn
