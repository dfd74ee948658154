#include "main/msgHandler.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "syslogger/syslogger.h"
#include "utils/idleTrim.h"
#include "utils/select.h"
#include "utils/taskStack.h"

namespace agentmain {
namespace {

// Pause before a request whose task could not be started is tried again.
constexpr auto taskRetryPause = std::chrono::seconds(1);

}  // namespace

msgHandler::msgHandler(Services services, conn::Conn& connection) : s_(services), conn_(connection) {}

std::unique_ptr<msgHandler> newMessageHandler(Services services, conn::Conn& connection) {
  return std::make_unique<msgHandler>(services, connection);
}

void msgHandler::Start() {
  syslogger::Info("Starting message handlers...");
  for (;;) {
    std::optional<msg::DeviceMessage> req = conn_.Receive->Recv();
    if (!req) {
      utils::StopSignal never;
      never.Wait();  // the queue is never closed in the agent
    }
    // A request whose task cannot be started waits and is tried again: it is
    // never dropped, and the agent goes on.
    for (;;) {
      slots_.acquire();
      auto started = utils::StartShortTask("request", [this, r = *req] {
        // The services answer their own failures; what one still throws
        // (no memory left, a library's surprise) ends that request alone.
        try {
          handleMessage(r);
        } catch (const std::exception& e) {
          syslogger::Errorf("Failed to handle request %s %s: %v", msg::String(r.Type), r.RequestId, e.what());
        } catch (...) {
          syslogger::Errorf("Failed to handle request %s %s", msg::String(r.Type), r.RequestId);
        }
        slots_.release();
        utils::WorkDone();
      });
      if (started) break;
      slots_.release();
      syslogger::Errorf("Failed to start a task for request %s: %v", req->RequestId, started.error().message);
      std::this_thread::sleep_for(taskRetryPause);
    }
  }
}

void msgHandler::handleMessage(const msg::DeviceMessage& req) {
  using T = msg::MessageType;
  syslogger::Noticef("Handling request %s %s", msg::String(req.Type), req.RequestId);
  switch (req.Type) {
    case T::GetConfiguration:
      if (s_.config) return s_.config->Get(req);
      break;
    case T::SetConfiguration:
      if (s_.config) return s_.config->Set(req);
      break;
    case T::GetLogs:
      if (s_.config) return s_.config->HandleGetLogs(req);
      break;
    case T::GetStats:
      if (s_.statistics) return s_.statistics->Send(req);
      break;
    case T::GetInitStats:
      if (s_.statistics) return s_.statistics->SendInit(req);
      break;
    case T::SetActivation:
      if (s_.config) return s_.config->HandleKeyMessage(req);
      break;
    case T::UpdateFirmware:
      if (s_.config) return s_.config->HandleFirmwareUpgradeRequest(req);
      break;
    case T::ExecuteRemoteCommand:
      if (s_.config) return s_.config->HandleExecuteCommand(req);
      break;
    case T::SetTime:
      if (s_.config) return s_.config->HandleSetTime(req);
      break;
    case T::OpenTunnel:
    case T::CloseTunnel:
      if (s_.config) return s_.config->HandleTunnelOperation(req, req.Type);
      break;
    case T::Reboot:
      if (s_.system) {
        (void)s_.system->Reboot();
        return;
      }
      break;
    case T::ResetCellStats:
      if (s_.system) {
        (void)s_.system->ResetCellStats();
        return;
      }
      break;
    case T::OpenRshSession:
      if (s_.terminal) return s_.terminal->OpenSession(req);
      break;
    case T::StartRshTransfer:
      if (s_.terminal) return s_.terminal->StartSession(req);
      break;
    case T::CloseRshSession:
      if (s_.terminal) return s_.terminal->CloseSession(req);
      break;
    case T::SetTerminalSize:
      if (s_.terminal) return s_.terminal->SetTerminalSize(req);
      break;
    case T::OpenFileStreamSession:
      if (s_.files) return s_.files->OpenSession(req);
      break;
    case T::CloseFileStreamSession:
      if (s_.files) return s_.files->CloseSession(req);
      break;
    default:
      break;
  }
  syslogger::Errorf("Received unknown message type: %s", msg::String(req.Type));
}

void msgHandler::Register(const conn::SessionTicket& session) {
  std::string sn = s_.system->GetSerialNumber();
  syslogger::Infof("Registering device %s", sn);
  conn_.SendRegistration(msg::NewConnect(sn, s_.system->GetSystemInfoAsMap()), session);
  if (conn_.PingCount() > 0) conn_.EndPingWatchdog();
}

utils::Thread StartConnectionEvents(conn::Conn& connection, MessageHandler& handler,
                                    std::function<void()> afterDisconnect) {
  auto connected = connection.AfterConnect->Subscribe();
  auto lost = connection.AfterDisconnect->Subscribe();
  auto events = [&connection, &handler, afterDisconnect, connected, lost](std::stop_token st) {
    utils::StopSignal stopped;
    std::stop_callback onStop(st, [&] { stopped.Stop(); });
    bool running = true;
    while (running) {
      utils::Select sel;
      sel.OnRecv(connected, [&](std::optional<std::any> v) {
        // Every connect publishes its session; nothing else is registered.
        if (const auto* session = v ? std::any_cast<conn::SessionTicket>(&*v) : nullptr) handler.Register(*session);
      });
      sel.OnRecv(lost, [&] {
        if (afterDisconnect) afterDisconnect();
      });
      sel.OnRecv(stopped.C(), [&] { running = false; });
      sel.Wait();
    }
    connection.AfterConnect->Unsubscribe(connected);
    connection.AfterDisconnect->Unsubscribe(lost);
  };
  return utils::StartWhenPossible("conn-events", events, syslogger::TaskStartFailed);
}

}  // namespace agentmain
