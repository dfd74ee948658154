#pragma once
// The configuration service: a cached copy of the router configuration,
// the manager's configuration, activation and clock requests, change
// reports to the manager, and change callbacks for the rest of the agent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cfg/configFile.h"
#include "conn/conn.h"
#include "msg/message.h"
#include "utils/chan.h"
#include "utils/error.h"

namespace sys {
class System;
}

namespace cfg {

using ConfigModifiedCallback = std::function<void()>;

class Config {
 public:
  virtual ~Config() = default;

  // Adds a callback run after every change of the configuration; returns its id.
  virtual uint64_t AddHandler(ConfigModifiedCallback cb) = 0;
  // GetConfiguration.
  virtual void Get(const msg::DeviceMessage& req) = 0;
  // The activation signal: true after every activation.
  virtual utils::ChanPtr<bool> GetActivationInfo() = 0;
  // One setting from the cache; error "not found" when absent.
  virtual utils::Expected<std::string> GetValue(const std::string& section, const std::string& key) = 0;
  // ExecuteRemoteCommand: a permitted diagnostic command or a packet capture.
  virtual void HandleExecuteCommand(const msg::DeviceMessage& req) = 0;
  // UpdateFirmware: the whole update, on the calling task.
  virtual void HandleFirmwareUpgradeRequest(const msg::DeviceMessage& req) = 0;
  // GetLogs, answered as unsupported.
  virtual void HandleGetLogs(const msg::DeviceMessage& req) = 0;
  // SetActivation.
  virtual void HandleKeyMessage(const msg::DeviceMessage& req) = 0;
  // SetTime.
  virtual void HandleSetTime(const msg::DeviceMessage& req) = 0;
  // OpenTunnel and CloseTunnel: queued for the tunnel task.
  virtual void HandleTunnelOperation(const msg::DeviceMessage& req, msg::MessageType t) = 0;
  // Starts the tunnel task (after the bridge set-up, whatever its outcome).
  virtual void InitTunnelHandler() = 0;
  virtual void RemoveHandler(uint64_t id) = 0;
  // Records the receiver's position and its time (gps/latitude,
  // gps/longitude, gps/timestamp) and saves the runtime configuration.
  virtual utils::Status SetGPSState(double latitude, double longitude, std::chrono::sys_seconds time) = 0;
  // SetConfiguration.
  virtual void Set(const msg::DeviceMessage& req) = 0;
  // Loads the cache from `current` (the store as read at start-up, which the
  // other services share) and starts following the settings files.
  virtual utils::Status Start(const utils::Expected<ConfigMap>& current) = 0;
};

// `send` is the manager connection's outgoing queue.
std::unique_ptr<Config> NewConfig(std::shared_ptr<ConfigFile> file, sys::System& system,
                                  utils::ChanPtr<conn::Outgoing> send);

}  // namespace cfg
