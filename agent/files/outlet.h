#pragma once
// The writing side of one file stream connection.  Every envelope of the
// connection goes out through it, one frame at a time, whichever task sends
// it (the request loop, the compressor's sender, a task that ends the
// session).  It notes when an envelope last went out, which is the
// session's sign of progress, and which request is being served without a
// final answer yet, so that a session cut mid-transfer ends that sequence
// with a failure instead of leaving the manager with a dropped connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "avro/registry.h"
#include "conn/session.h"

namespace files {

class Outlet : public avro::MessageWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // `source`: what the session's answers carry as their own source.
  Outlet(std::shared_ptr<conn::Session> ws, std::string source);

  // Writes one envelope as one binary frame; once the session is cut,
  // fails with the cut's reason instead.
  utils::Status Write(const avro::Message& m) override;
  // Queues a part's frame behind those not yet written and returns; fails
  // like Write, or with the failure of an earlier queued frame.  The frames
  // that follow, a final answer among them, go out after it.
  utils::Status WritePartial(std::string frame) override;

  // The request loop hands `request` to its handler; its sequence is open
  // until an answer that ends it has been written, or Served (unless a cut
  // is to end it).
  void Serving(const avro::Message& request);
  void Served();

  // When a frame last went out whole: written to the socket, not merely
  // queued.  The outlet's creation before the first.
  Clock::time_point LastSent() const {
    return std::max(Clock::time_point(Clock::duration(lastSent_.load())), ws_->LastWritten());
  }

  enum class Cutting {
    nothing,      // no sequence is open
    sendFailure,  // one is: the caller sends its failure (EndOpenSequence)
    failureSent,  // one is, and an earlier cut is sending its failure
  };
  // From now on nothing goes out but the failure that ends the open
  // sequence, whose error text is `reason` (the first cut's).
  Cutting Cut(const std::string& reason);
  // Writes that failure, after the write that is out, if any; blocks for
  // as long as the socket takes it (Abandon and the connection's close end
  // the wait).
  void EndOpenSequence();
  // Waits until no sequence is open, or until `deadline`; true when none is.
  bool WaitSequenceEnded(Clock::time_point deadline);
  // The connection is being closed: nothing is written any more.
  void Abandon();

 private:
  utils::Status writeFrame(const avro::Message& m);
  void noteSent();
  void sequenceEndedLocked();

  const std::shared_ptr<conn::Session> ws_;
  const std::string source_;
  std::atomic<Clock::rep> lastSent_;
  std::mutex writeMu_;  // one frame at a time; held while it is written
  std::mutex mu_;       // the state below
  std::condition_variable ended_;
  bool open_ = false;
  std::string sequenceId_, destination_, streamId_;  // of the open sequence
  bool cut_ = false, failureTaken_ = false, abandoned_ = false;
  std::string reason_;
};

}  // namespace files
