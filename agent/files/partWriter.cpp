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

utils::Status partWriter::sendPart() {
  syslogger::Debugf("Sending part: %d bytes", size_);
  auto st = context_.SendPartialResponse(
      kGetFileResponse, {{"streamId", sid_}, {"filePart", avro::Bytes{std::string(buf_.data(), size_)}}});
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
