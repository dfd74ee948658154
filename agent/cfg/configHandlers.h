#pragma once
// The configuration service behind Config: the cache of the router
// configuration and the manager's configuration, activation and clock
// requests.  Further request handlers of the service are members of
// `config` too, each in a source file of its own.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cfg/config.h"
#include "cfg/configFile.h"
#include "cfg/configReload.h"
#include "cfg/tunnelHandlers.h"
#include "utils/chan.h"
#include "utils/thread.h"

namespace cfg {

// aesDecryptPassword that keeps its last result: the stored form rarely
// changes, and running the script for every GetConfiguration made it the
// cost of the request.  Failures are not kept.
class ManagerPassword {
 public:
  utils::Expected<std::string> From(const std::string& stored);

 private:
  std::mutex mu_;
  std::optional<std::pair<std::string, std::string>> last_;  // stored form, manager form
};

// What the store looks like while the service writes it itself.  The store's
// watch keeps running during the write, and a change it sees meanwhile is
// read at once: a slow tool run may still overwrite it with the value the
// write was given, and then only that read knows what the local user set.
class writeWatch {
 public:
  struct Read {
    ConfigMap config;
    // Begun before the service's own read was done: which of the two shows
    // a setting's newer value is not known.
    bool overlapped;
  };
  // Begins just before the service reads the store for its write.
  void Begin();
  void ReadDone();
  // On the watch task: false when no write runs.
  bool Seen(ConfigFile& store);
  // Ends the write; the configurations read since Begin, oldest first.
  std::vector<Read> End();

 private:
  std::mutex mu_;  // held across a read, so that End waits for it
  bool active_ = false;
  std::atomic<bool> readDone_{false};
  std::vector<Read> seen_;
};

class config : public Config {
 public:
  config(std::shared_ptr<ConfigFile> file, sys::System& system, utils::ChanPtr<conn::Outgoing> send);
  // Ends the change-report task; a send still waiting is abandoned.
  ~config() override;

  uint64_t AddHandler(ConfigModifiedCallback cb) override;
  void Get(const msg::DeviceMessage& req) override;
  utils::ChanPtr<bool> GetActivationInfo() override;
  utils::Expected<std::string> GetValue(const std::string& section, const std::string& key) override;
  void HandleExecuteCommand(const msg::DeviceMessage& req) override;
  void HandleFirmwareUpgradeRequest(const msg::DeviceMessage& req) override;
  void HandleGetLogs(const msg::DeviceMessage& req) override;
  void HandleKeyMessage(const msg::DeviceMessage& req) override;
  void HandleSetTime(const msg::DeviceMessage& req) override;
  void HandleTunnelOperation(const msg::DeviceMessage& req, msg::MessageType t) override;
  void InitTunnelHandler() override;
  void RemoveHandler(uint64_t id) override;
  utils::Status SetGPSState(double latitude, double longitude, std::chrono::sys_seconds time) override;
  void Set(const msg::DeviceMessage& req) override;
  utils::Status Start(const utils::Expected<ConfigMap>& current) override;

  // Reads the store and reports what changed against the cache (run on the
  // change-report task after a change of the settings files).
  void sendConfigUpdate();

 private:
  // Set under the write lock; true when a local change was reported.
  bool setLocked(const msg::DeviceMessage& req);
  // Writes `next` (`before` and the request's settings) and reads back what
  // the store holds afterwards.  Local edits that the watch's reads showed
  // since `before` was read, and that the write undid, are written back,
  // except the request's own settings.  Returns what the store holds (`next`
  // when it cannot be read back).  Ends the watch's reads begun before
  // `before` was read.
  utils::Expected<ConfigMap> writeKeepingLocalEdits(const ConfigMap& before, const ConfigMap& next,
                                                    const ChangedKeys& requested);
  // UpdateConfigurationNotify with the changed sections (stored form).
  void reportLocalChange(const ConfigMap& changes);
  void callHandlers();
  // Puts a message on the manager connection's queue; gives up only when
  // the service is destroyed.
  void post(msg::DeviceMessage m);
  utils::Status withdrawActivation();
  // A packet capture for an ExecuteRemoteCommand: answers IN_PROGRESS (or
  // FAILED) and, when the capture ends, sends PacketCaptureNotify.
  void runCapture(const msg::DeviceMessage& req, const std::vector<std::string>& cmd);

  std::shared_ptr<ConfigFile> config_;
  sys::System& system_;
  // Guards configData_ and serialises use of the store.
  std::shared_mutex rwMutex_;
  utils::ChanPtr<conn::Outgoing> send_;
  ConfigMap configData_;
  ManagerPassword managerPassword_;
  utils::ChanPtr<bool> activationInfo_ = utils::MakeChan<bool>(1);

  std::mutex eventHandlersLock_;
  std::map<uint64_t, ConfigModifiedCallback> eventHandlers_;
  uint64_t eventHandlerId_ = 0;

  // Change reports run on one task; a report asked for while another is
  // waiting to run is covered by that one (each reads the store afresh).
  utils::ChanPtr<std::monostate> updates_ = utils::MakeChan<std::monostate>(1);
  std::shared_ptr<writeWatch> writeWatch_ = std::make_shared<writeWatch>();
  // Set for a report asked for while the device was cloud-managed.  One
  // asked for while it was not goes on only if the store it reads makes the
  // device managed again.
  std::shared_ptr<std::atomic<bool>> managedChange_ = std::make_shared<std::atomic<bool>>(false);
  utils::StopSignal stop_;
  utils::Thread updater_;

  stateManager tunnelState_;
  std::unique_ptr<tunnelHandlers> tunnels_;  // made by InitTunnelHandler
};

// The keys whose cached value changed in `next`, per section.  A key that
// `next` lacks counts as the empty text; keys and sections only in `next`
// are not reported.
ChangedKeys changedKeys(const ConfigMap& cache, const ConfigMap& next);

// The sections of `next` that differ from (or are missing in) the cache,
// each taken whole.
ConfigMap diff(const ConfigMap& cache, const ConfigMap& next);

// The web password between the manager's form (Base64 of the plain text)
// and the stored form made by the device's password script.
utils::Expected<std::string> aesPassword(const std::string& managerForm);
utils::Expected<std::string> aesDecryptPassword(const std::string& stored);

// The manager's view of a configuration: every section, "agentVersion",
// and web/pass in the manager's form (left in the stored form, logged,
// when it cannot be decrypted).
nlohmann::json convertConfig(const ConfigMap& config, ManagerPassword& password);

// Standard Base64 with padding; decoding ignores line breaks and refuses
// anything else outside the alphabet.
std::string base64Encode(std::string_view in);
utils::Expected<std::string> base64Decode(std::string_view in);

// A configuration or message data as a log line may show it: web/pass
// masked.
nlohmann::json loggable(const nlohmann::json& data);
nlohmann::json loggable(const ConfigMap& config);

// One setting in the tool's runtime configuration ("cfgModify set").
utils::Status updateRuntimeConfig(const std::string& setting, const std::string& value);
// Makes the tool's settings permanent ("cfgModify writetofile").
utils::Status saveRuntimeConfig();
// Sets the clock, the date and time taken as UTC.
utils::Status setTime(const std::string& date, const std::string& time);

}  // namespace cfg
