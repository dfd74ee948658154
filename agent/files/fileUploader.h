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
  std::chrono::milliseconds firstGetFile{std::chrono::seconds(60)};
  std::chrono::milliseconds session{std::chrono::seconds(600)};
};

// `addr`: the files endpoint ("/files" in place of "/manager").
std::unique_ptr<FileUploader> NewFileUploader(std::string addr, utils::ChanPtr<conn::Outgoing> send,
                                              sys::System& system, utils::TlsConfig tlsConfig,
                                              CaptureName captureName, SessionTimes times = {});

// The files endpoint URL of one session; the ids are query-escaped.
std::string SessionUrl(const std::string& addr, const std::string& clientId, const std::string& streamId);

}  // namespace files
