#pragma once
// The manager's OpenTunnel and CloseTunnel requests, handled one at a time
// on a task of their own against the bridge manager, and the tunnel state
// file that persists the bridge manager's list of tunnels.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "msg/message.h"
#include "tunnel/bridge.h"
#include "utils/chan.h"
#include "utils/error.h"
#include "utils/thread.h"

namespace cfg {

// The tunnel state file, /vlmr/bin/orvo-tunnel.json, replaced atomically.
class stateManager final : public tunnel::StateManager {
 public:
  utils::Expected<tunnel::State> LoadState() override;
  utils::Status SaveState(const tunnel::State& state) override;
};

// The file's text: one JSON object and a line feed; and its reading.
std::string stateJson(const tunnel::State& state);
utils::Expected<tunnel::State> decodeState(std::string_view text);

struct openTunnelRequest {
  std::string name;
  std::vector<std::string> commands;
  bool pdn = false;
};
// The OpenTunnel data; failures read "invalid data: <reason>".
utils::Expected<openTunnelRequest> parseOpenTunnel(const nlohmann::json& data);

using BridgeFactory = std::function<utils::Expected<std::unique_ptr<tunnel::Bridge>>(tunnel::StateManager&)>;

class tunnelHandlers {
 public:
  struct tunnelRequest {
    msg::DeviceMessage request;
    msg::MessageType mtype;
  };

  // `post` puts a response on the outgoing queue.
  tunnelHandlers(std::function<void(msg::DeviceMessage)> post, tunnel::StateManager& state, BridgeFactory newBridge);
  ~tunnelHandlers();

  // Empties the state, makes the bridge (or goes on without one) and starts the task.
  void Init();
  // Queues the request; waits while 10 are queued.
  void Handle(const msg::DeviceMessage& req, msg::MessageType t);

 private:
  void tunnelHandler();
  // The bridge, made now where making it failed before (nullptr: it fails again).
  tunnel::Bridge* bridge();
  bool openTunnel(const msg::DeviceMessage& req);
  void closeTunnel(const msg::DeviceMessage& req);

  std::function<void(msg::DeviceMessage)> post_;
  tunnel::StateManager& state_;
  BridgeFactory newBridge_;
  std::unique_ptr<tunnel::Bridge> bridge_;
  utils::ChanPtr<tunnelRequest> tunnelOperationsChannel_;
  utils::Thread task_;
};

}  // namespace cfg
