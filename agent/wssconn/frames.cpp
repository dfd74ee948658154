#include "wssconn/frames.h"

#include <openssl/rand.h>

#include <cstdio>
#include <mutex>
#include <random>

namespace wssconn {

std::string EncodeClientFrame(Opcode op, std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(op)));
  uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(n >> shift));
  }
  unsigned char key[4];
  if (RAND_bytes(key, sizeof key) != 1) {
    // One generator for the process: a thread_local one (5 KiB) sat in the
    // static TLS of every task, zeroed and resident in each task's stack.
    static std::mutex mu;
    static std::mt19937 fallback{std::random_device{}()};
    std::lock_guard lock(mu);
    for (auto& k : key) k = static_cast<unsigned char>(fallback());
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  size_t start = f.size();
  f.append(payload);
  for (size_t i = 0; i < payload.size(); ++i) f[start + i] = static_cast<char>(f[start + i] ^ key[i & 3]);
  return f;
}

std::string ClosePayload(uint16_t code) {
  if (code == closeNoStatus) return "";
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

utils::Expected<std::pair<uint16_t, std::string>> ParseClosePayload(const std::string& payload) {
  if (payload.empty()) return std::pair<uint16_t, std::string>{closeNoStatus, ""};
  if (payload.size() < 2) return utils::Fail("websocket: invalid close frame");
  uint16_t code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
  return std::pair<uint16_t, std::string>{code, payload.substr(2)};
}

utils::Expected<std::optional<Frame>> FrameDecoder::Next() {
  std::string_view b(buf_);
  b.remove_prefix(pos_);
  if (b.size() < 2) return std::nullopt;
  uint8_t b0 = static_cast<uint8_t>(b[0]), b1 = static_cast<uint8_t>(b[1]);
  if (b0 & 0x70) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", b0 & 0x70);
    return utils::Fail(std::string("websocket: unexpected reserved bits 0x") + hex);
  }
  Frame f;
  f.fin = (b0 & 0x80) != 0;
  uint8_t op = b0 & 0x0F;
  switch (op) {
    case 0: case 1: case 2: case 8: case 9: case 10: break;
    default: return utils::Fail("websocket: unknown opcode " + std::to_string(op));
  }
  f.op = static_cast<Opcode>(op);
  bool masked = (b1 & 0x80) != 0;
  uint64_t n = b1 & 0x7F;
  size_t head = 2;
  if (n == 126) {
    if (b.size() < 4) return std::nullopt;
    n = (static_cast<uint64_t>(static_cast<uint8_t>(b[2])) << 8) | static_cast<uint8_t>(b[3]);
    head = 4;
  } else if (n == 127) {
    if (b.size() < 10) return std::nullopt;
    n = 0;
    for (int i = 2; i < 10; ++i) n = (n << 8) | static_cast<uint8_t>(b[i]);
    head = 10;
    if (n >> 63) return utils::Fail("websocket: invalid frame length");
  }
  if (op >= 8) {
    if (n > 125) return utils::Fail("websocket: control frame length > 125");
    if (!f.fin) return utils::Fail("websocket: control frame not final");
  }
  if (n > max_) return utils::Fail(readLimitText);
  size_t keyAt = head;
  if (masked) head += 4;
  if (b.size() < head || b.size() - head < n) return std::nullopt;
  f.payload.assign(b.substr(head, static_cast<size_t>(n)));
  if (masked)
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ b[keyAt + (i & 3)]);
  pos_ += head + static_cast<size_t>(n);
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return f;
}

}  // namespace wssconn
