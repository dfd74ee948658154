#include "files/partWriter.h"

#include "syslogger/syslogger.h"

namespace files {

utils::Status partWriter::Write(std::string_view bytes) {
  if (closed_) return {};
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), buf_.size() - size_);
    std::copy_n(bytes.data(), n, buf_.data() + size_);
    size_ += n;
    bytes.remove_prefix(n);
    if (size_ == buf_.size()) {
      if (auto st = sendPart(); !st) return st;
    }
  }
  return {};
}

std::string PartBodyHead(const std::string& sid) {
  // GetFileResponse: the stream id, then the branch of filePart that holds
  // bytes.
  std::string head;
  avro::AppendBytes(head, sid);
  avro::AppendLong(head, 1);
  return head;
}

std::string EncodePart(const avro::PartialFrames& frames, std::string_view bodyHead, std::string_view part) {
  std::string length;
  avro::AppendLong(length, static_cast<int64_t>(part.size()));
  std::string frame = frames.Begin(bodyHead.size() + length.size() + part.size() + 2);
  frame.append(bodyHead);
  frame.append(length);
  frame.append(part);
  avro::AppendLong(frame, 0);  // progress: null
  avro::AppendLong(frame, 0);  // error: null
  return frame;
}

partWriter::partWriter(avro::MessageContext& context, std::string sid)
    : context_(context), sid_(std::move(sid)), frames_(context.PartialFramesFor(kGetFileResponse)) {
  if (frames_) bodyHead_ = PartBodyHead(sid_);
}

utils::Status partWriter::sendPart() {
  syslogger::Debugf("Sending part: %d bytes", size_);
  utils::Status st;
  if (frames_) {
    st = context_.Writer().WritePartial(EncodePart(*frames_, bodyHead_, std::string_view(buf_.data(), size_)));
  } else {
    st = context_.SendPartialResponse(kGetFileResponse,
                                      {{"streamId", sid_}, {"filePart", avro::Bytes{std::string(buf_.data(), size_)}}});
  }
  size_ = 0;
  if (!st) failed_ = true;
  return st;
}

utils::Status partWriter::Close(const std::function<void()>& beforeFinal) {
  if (closed_) return {};
  if (size_ > 0) (void)sendPart();
  closed_ = true;
  if (!failed_ && beforeFinal) beforeFinal();
  syslogger::Debug("Sending final part");
  return context_.SendResponse(kGetFileResponse, {{"streamId", sid_}});
}

void sendError(avro::MessageContext& context, const std::string& sid, const utils::Error& err) {
  (void)context.SendResponse(kGetFileResponse, {{"streamId", sid}, {"error", err.message}});
}

}  // namespace files
