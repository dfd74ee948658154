#include "files/sendAhead.h"

namespace files {

SendAhead::SendAhead(Sink& to, size_t depth) : to_(to), queue_(utils::MakeChan<std::string>(depth)) {
  auto t = utils::StartThread("files-send", [this] { run(); });
  if (t) sender_ = std::move(*t);
}

SendAhead::~SendAhead() { (void)Finish(); }

void SendAhead::run() {
  while (auto chunk = queue_->Recv()) {
    if (auto st = to_.Write(*chunk); !st) {
      error_ = st.error();
      failed_.store(true, std::memory_order_release);
      // Nothing more is written: the writer sees the failure at its next
      // chunk, and a writer waiting for room is let go.
      queue_->Close();
      return;
    }
  }
}

utils::Status SendAhead::Write(std::string_view bytes) {
  if (!sender_.Joinable()) return to_.Write(bytes);
  if (failed_.load(std::memory_order_acquire) || !queue_->Send(std::string(bytes))) {
    sender_.Join();
    return error_ ? std::unexpected(*error_) : utils::Fail("send queue closed");
  }
  return {};
}

utils::Status SendAhead::Finish() {
  if (finished_) return error_ ? std::unexpected(*error_) : utils::Status{};
  finished_ = true;
  queue_->Close();
  sender_.Join();
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace files
