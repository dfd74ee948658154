#pragma once
// A sink that hands what it is given to another task, which writes it into
// the real sink: compressing the next bytes of a file overlaps with
// encoding, encrypting and sending the previous ones. At most `depth`
// chunks wait between the two, so memory stays bounded whatever the speed
// of either side.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "files/partWriter.h"
#include "utils/chan.h"
#include "utils/thread.h"

namespace files {

class SendAhead : public Sink {
 public:
  // Writes straight into `to` when no task can be started for it.
  explicit SendAhead(Sink& to, size_t depth = 8);
  ~SendAhead() override;

  // Queues the bytes; fails once a write into the real sink failed.
  utils::Status Write(std::string_view bytes) override;
  // Waits until every queued byte was written; gives the first failure.
  utils::Status Finish();

 private:
  void run();

  Sink& to_;
  utils::ChanPtr<std::string> queue_;
  std::optional<utils::Error> error_;  // set by the sending task before it ends
  std::atomic<bool> failed_{false};
  utils::Thread sender_;
  bool finished_ = false;
};

}  // namespace files
