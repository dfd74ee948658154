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

class FrameDecoder {
 public:
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole frame, nothing while more bytes are needed, or a protocol
  // error.
  utils::Expected<std::optional<Frame>> Next();

 private:
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace wssconn
