#pragma once
// The request dispatcher: every message from the manager is handed, on a
// task of its own, to the service that owns its type.  Also the
// registration sent after every connect and the connection-event task.
#include <any>
#include <functional>
#include <memory>
#include <semaphore>

#include "cfg/config.h"
#include "conn/conn.h"
#include "files/fileUploader.h"
#include "msg/message.h"
#include "stats/stats.h"
#include "sys/system.h"
#include "term/service.h"
#include "utils/thread.h"

namespace agentmain {

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // Registers the device on the session that has just connected.
  virtual void Register(const conn::SessionTicket& session) = 0;
  // The receive loop; never returns.
  virtual void Start() = 0;
};

// The services requests are routed to.  A service not built into this
// agent is left empty: its requests are reported as unknown.
struct Services {
  cfg::Config* config = nullptr;
  sys::System* system = nullptr;
  stats::Stats* statistics = nullptr;
  term::Service* terminal = nullptr;
  files::FileUploader* files = nullptr;
};

class msgHandler : public MessageHandler {
 public:
  msgHandler(Services services, conn::Conn& connection);
  void Register(const conn::SessionTicket& session) override;
  [[noreturn]] void Start() override;
  // Routes one request (on the calling task).
  void handleMessage(const msg::DeviceMessage& req);

 private:
  Services s_;
  conn::Conn& conn_;
  // Requests handled at once; the loop waits for a free slot.
  std::counting_semaphore<32> slots_{32};
};

std::unique_ptr<msgHandler> newMessageHandler(Services services, conn::Conn& connection);

// The connection-event task: registers after every connect and calls
// `afterDisconnect` after every lost session.
utils::Thread StartConnectionEvents(conn::Conn& connection, MessageHandler& handler,
                                    std::function<void()> afterDisconnect);

}  // namespace agentmain
