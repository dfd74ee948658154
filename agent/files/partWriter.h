#pragma once
// The part writer of a GetFile transfer: the bytes of the output cut into
// 4096-byte partial responses, then one final response.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "avro/registry.h"
#include "utils/error.h"

namespace files {

inline constexpr const char* kGetFileResponse = "com.velmora.avro.GetFileResponse";
inline constexpr size_t kPartSize = 4096;
// The file stream session's write buffer: a part's whole frame, envelope
// and WebSocket header included, is masked and encrypted at once.
inline constexpr size_t kFrameBuffer = 8192;

// Where an output puts its bytes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual utils::Status Write(std::string_view bytes) = 0;
};

class partWriter : public Sink {
 public:
  partWriter(avro::MessageContext& context, std::string sid);

  // Sends a part each time 4096 bytes are gathered; the first failed send
  // ends the write with its error.  A closed writer takes nothing more.
  utils::Status Write(std::string_view bytes) override;
  // Sends what is left as a last part (its failure ignored), then the final
  // response; gives that response's failure.  Does nothing when closed.
  // `beforeFinal` runs once every part went out, before the final response:
  // what must be done by the time the manager sees the request end.
  utils::Status Close(const std::function<void()>& beforeFinal = {});
  void MarkClosed() { closed_ = true; }
  bool Closed() const { return closed_; }

 private:
  utils::Status sendPart();

  avro::MessageContext& context_;
  std::string sid_;
  // The parts' envelopes, encoded straight into the frame; none without a
  // request to answer, whose parts are built as records.
  std::optional<avro::PartialFrames> frames_;
  std::string bodyHead_;  // the body's encoding up to the part's length
  std::array<char, kPartSize> buf_{};
  size_t size_ = 0;
  bool closed_ = false;
  bool failed_ = false;
};

// The encoded envelope of one part of `part`, as the part writer sends it.
std::string EncodePart(const avro::PartialFrames& frames, std::string_view bodyHead, std::string_view part);
// What EncodePart takes as `bodyHead` for stream `sid`.
std::string PartBodyHead(const std::string& sid);

// The error response: a completed response whose body carries the error.
void sendError(avro::MessageContext& context, const std::string& sid, const utils::Error& err);

}  // namespace files
