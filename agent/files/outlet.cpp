#include "files/outlet.h"

#include "files/handler.h"
#include "files/partWriter.h"
#include "syslogger/syslogger.h"

namespace files {

Outlet::Outlet(std::shared_ptr<conn::Session> ws, std::string source)
    : ws_(std::move(ws)), source_(std::move(source)), lastSent_(Clock::now().time_since_epoch().count()) {}

utils::Status Outlet::Write(const avro::Message& m) {
  std::lock_guard w(writeMu_);
  {
    std::lock_guard lk(mu_);
    if (cut_) return utils::Fail(reason_);
    if (abandoned_) return utils::Fail("file stream connection closed");
  }
  auto st = writeFrame(m);
  if (!m.IsPartial()) {
    // Written or not, this was the sequence's one final answer: a socket
    // that failed it takes no other.
    std::lock_guard lk(mu_);
    if (open_ && m.SequenceId() == sequenceId_) sequenceEndedLocked();
  }
  return st;
}

utils::Status Outlet::WritePartial(std::string frame) {
  std::lock_guard w(writeMu_);
  {
    std::lock_guard lk(mu_);
    if (cut_) return utils::Fail(reason_);
    if (abandoned_) return utils::Fail("file stream connection closed");
  }
  return ws_->QueueBinary(std::move(frame));
}

utils::Status Outlet::writeFrame(const avro::Message& m) {
  auto bytes = m.ToBytes();
  if (!bytes) {
    syslogger::Errorf("Failed to encode message for /files: %v", bytes.error());
    return std::unexpected(bytes.error());
  }
  auto st = ws_->WriteBinary(*bytes);
  if (st) lastSent_.store(Clock::now().time_since_epoch().count());
  return st;
}

void Outlet::Serving(const avro::Message& request) {
  std::string sid;
  if (request.Type() == kGetFile) {
    if (auto body = request.Body(); body && *body) {
      avro::RecordReader r(**body);
      sid = r.GetString("streamId");
    }
  }
  std::lock_guard lk(mu_);
  if (cut_) return;  // answered by nobody: the connection is closing
  open_ = true;
  failureTaken_ = false;
  sequenceId_ = request.SequenceId();
  destination_ = request.Source();
  streamId_ = std::move(sid);
}

void Outlet::Served() {
  std::lock_guard lk(mu_);
  // A handler that stopped because of a cut leaves its sequence to the
  // failure the cut sends.
  if (!failureTaken_) sequenceEndedLocked();
}

void Outlet::sequenceEndedLocked() {
  open_ = false;
  ended_.notify_all();
}

Outlet::Cutting Outlet::Cut(const std::string& reason) {
  std::lock_guard lk(mu_);
  if (!cut_) {
    cut_ = true;
    reason_ = reason;
  }
  if (!open_) return Cutting::nothing;
  if (failureTaken_) return Cutting::failureSent;
  failureTaken_ = true;
  return Cutting::sendFailure;
}

void Outlet::EndOpenSequence() {
  std::lock_guard w(writeMu_);
  std::string seq, destination, sid, reason;
  {
    std::lock_guard lk(mu_);
    if (!open_ || abandoned_) return;
    seq = sequenceId_;
    destination = destination_;
    sid = streamId_;
    reason = reason_;
  }
  // The shape of every failure on this connection (the sequence's id, the
  // request's sender as destination, the error code and text), with the
  // text also where a GetFile answer carries its error.
  if (auto b = avro::NewMessageBuilder()) {
    b->Failed(avro::ErrorProcessing, reason)
        .SetSource(source_)
        .Destination(destination)
        .SequenceID(seq)
        .BodyFrom(kGetFileResponse, {{"streamId", sid}, {"error", reason}});
    auto m = b->Build();
    if (!m) {
      syslogger::Errorf("Error - Failed to build error response to %v: %v", seq, m.error());
    } else if (auto st = writeFrame(*m); !st) {
      syslogger::Errorf("Error - Failed to write error response to %v: %v", seq, st.error());
    }
  }
  std::lock_guard lk(mu_);
  sequenceEndedLocked();
}

bool Outlet::WaitSequenceEnded(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return ended_.wait_until(lk, deadline, [&] { return !open_; });
}

void Outlet::Abandon() {
  std::lock_guard lk(mu_);
  abandoned_ = true;
}

}  // namespace files
