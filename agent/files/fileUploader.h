#pragma once
// The file stream service: on the manager's request it opens a WebSocket to
// the files endpoint and serves GetFile requests there until the manager
// closes the session or a timer ends it.
#include <chrono>
#include <memory>
#include <string>

#include "conn/conn.h"
#include "files/handler.h"
#include "msg/message.h"
#include "sys/system.h"
#include "utils/chan.h"
#include "utils/tls.h"

namespace files {

class FileUploader {
 public:
  virtual ~FileUploader() = default;
  // Answers CloseFileStreamSession.
  virtual void CloseSession(const msg::DeviceMessage& request) = 0;
  // Answers OpenFileStreamSession.
  virtual void OpenSession(const msg::DeviceMessage& request) = 0;
};

struct SessionTimes {
  // From the open to the first GetFile request.
  std::chrono::milliseconds firstGetFile{std::chrono::seconds(60)};
  // Without a frame going out (a part, an answer): a session is cut after
  // this much time without progress, not after this much time in all.
  std::chrono::milliseconds idle{std::chrono::seconds(600)};
  // How long a session that is cut mid-request waits for its failure answer
  // to go out before it closes the connection anyway; once it went out, the
  // connection is kept until as long again has passed, for it to reach the
  // manager.
  std::chrono::milliseconds cutGrace{std::chrono::seconds(5)};
};

// `addr`: the files endpoint ("/files" in place of "/manager").
std::unique_ptr<FileUploader> NewFileUploader(std::string addr, utils::ChanPtr<conn::Outgoing> send,
                                              sys::System& system, utils::TlsConfig tlsConfig,
                                              CaptureName captureName, SessionTimes times = {});

// The files endpoint URL of one session; the ids are query-escaped.
std::string SessionUrl(const std::string& addr, const std::string& clientId, const std::string& streamId);

}  // namespace files
