// The manager's activation, clock and firmware-update requests, and single
// settings written straight into the configuration tool.
#include "api/agentInfo.h"
#include "cfg/cloudHook.h"
#include "cfg/configHandlers.h"
#include "msg/secrets.h"
#include "sys/executeCommand.h"
#include "sys/firmwareUpgrade.h"
#include "sys/system.h"
#include "syslogger/syslogger.h"
#include "utils/format.h"
#include "utils/select.h"

namespace cfg {
namespace {

using msg::MessageType;

// The string member `name` of an object, if there is one.
const std::string* stringMember(const nlohmann::json& data, const char* name) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(name);
  if (it == data.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

utils::Status updateRuntimeConfig(const std::string& setting, const std::string& value) {
  auto out = sys::ExecuteCmd(CfgModifyProgram(), {"set", setting, value});
  if (!out) {
    syslogger::Error("Failed to update cloud managed state err: ", out.error());
    return std::unexpected(out.error());
  }
  if (*out != "1") {
    const std::string text = utils::Sprintf("Failed to update Cloud mamanaged output: %s", *out);
    syslogger::Error(text);
    return utils::Fail(text);
  }
  return {};
}

utils::Status saveRuntimeConfig() {
  auto out = sys::ExecuteCmd(CfgModifyProgram(), {"writetofile"});
  if (!out) {
    syslogger::Errorf("Failed to save runtime config: %v", out.error());
    return std::unexpected(out.error());
  }
  if (*out != "1") {
    const std::string text = utils::Sprintf("Failed to save runtime config: %s", *out);
    syslogger::Error(text);
    return utils::Fail(text);
  }
  return {};
}

utils::Status setTime(const std::string& date, const std::string& time) {
  const std::string when = date + " " + time;
  syslogger::Debugf("Setting the date to %s", when);
  // env finds `date` through PATH; the joined text is the value of -s, never
  // an option of its own.
  const std::vector<std::string> args{"TZ=UTC", "date", "-s", when};
  auto out = sys::ExecuteCmd("env", args);
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> commandLine{"env"};
  commandLine.insert(commandLine.end(), args.begin(), args.end());
  syslogger::Debugf("Set date was successful: %v", commandLine);
  return {};
}

// Marks the router as no longer cloud-managed, in the settings files and in
// the tool's runtime configuration.  The caller holds the write lock.
utils::Status config::withdrawActivation() {
  auto data = config_->Read();
  if (!data) {
    syslogger::Error("Failed to read config file");
    return utils::Fail("Failed to read config file: " + data.error().message);
  }
  // A configuration without an agent section gets one.
  (*data)["agent"]["cloudmanaged"] = "false";
  config_->StopWatch();
  if (auto w = config_->Write(*data); !w) {
    syslogger::Error("Failed to write to the config file");
    config_->StartWatch();
    return utils::Fail("Failed to write to the config file: " + w.error().message);
  }
  if (auto u = updateRuntimeConfig("agent/cloudmanaged", "false"); !u) {
    syslogger::Error("Failed to update runtime config");
    config_->StartWatch();
    return utils::Fail("Failed to update runtime config: " + u.error().message);
  }
  config_->StartWatch();
  return {};
}

void config::HandleKeyMessage(const msg::DeviceMessage& req) {
  const std::string shown = conn::LoggableJson(req);
  syslogger::Debug("Request received is: ", shown);
  syslogger::Notice("WSSCONN:Request received is: ", shown);

  bool withdrawn = false;
  auto handled = [&]() -> utils::Status {
    const std::string* key = stringMember(req.Data, "activationKey");
    const std::string* state = stringMember(req.Data, "activationState");
    if (!key || !state) {
      syslogger::Error("Failed to retreive key and activation status");
      return utils::Fail("Failed to retreive key and activation status");
    }
    const api::Entries record{{"key", *key}, {"status", *state}};
    // Withdrawal holds the write lock until the activation is recorded; the
    // response goes out after it is released, so configuration requests never
    // wait on a session that is going down.
    std::unique_lock lk(rwMutex_, std::defer_lock);
    if (*state == "NOT_ACTIVATED" && key->empty()) {
      syslogger::Notice("Received deactivation from Cloud update the info into the config file");
      lk.lock();
      if (auto r = withdrawActivation(); !r) return r;
      withdrawn = true;
    } else if (*state == "ACTIVATED") {
      syslogger::Notice("Agent is activated triggering stats message");
      utils::Select sel;
      sel.OnSend(activationInfo_, true);
      sel.OnRecv(stop_.C(), [] {});
      sel.Wait();
    }
    // The key is a secret: the log shows it masked.
    syslogger::Debug("Adding Activation Info as: ", msg::MaskSecrets(nlohmann::json(record)));
    // Answered Completed only once it is recorded: a full flash fails it.
    return api::UpdateActivationInfo(record);
  }();

  if (!handled) {
    const std::string text = utils::Sprintf("Failed to Update activation Info, %s", handled.error());
    syslogger::Error(text);
    post(msg::NewError(req, MessageType::SetActivationResponse, {{"message", text}}));
    return;
  }
  post(msg::NewResponse(req, MessageType::SetActivationResponse, nullptr));
  // Only now, with the answer on its way, does the cloud-connect control end
  // the session (the manager is told with DeactivateAgent first).
  if (withdrawn && VerifyCloudConnect) (void)VerifyCloudConnect();
}

utils::Status config::SetGPSState(double latitude, double longitude, std::chrono::sys_seconds time) {
  const std::pair<const char*, std::string> values[] = {
      {"gps/latitude", utils::Sprintf("%.6f", latitude)},
      {"gps/longitude", utils::Sprintf("%.6f", longitude)},
      {"gps/timestamp", sys::FormatRfc1123(time.time_since_epoch().count())},
  };
  for (const auto& [setting, value] : values) {
    if (auto r = updateRuntimeConfig(setting, value); !r) return r;
  }
  return saveRuntimeConfig();
}

void config::HandleFirmwareUpgradeRequest(const msg::DeviceMessage& req) {
  sys::HandleFirmwareUpgradeRequest([this](msg::DeviceMessage m) { post(std::move(m)); }, system_, req);
}

void config::HandleSetTime(const msg::DeviceMessage& req) {
  syslogger::Infof("Handle SetTime command %v", loggable(req.Data));
  auto handled = [&]() -> utils::Status {
    const std::string* date = stringMember(req.Data, "date");
    if (!date) return utils::Fail("invalid date format");
    const std::string* time = stringMember(req.Data, "time");
    if (!time) return utils::Fail("invalid time format");
    return setTime(*date, *time);
  }();
  if (!handled) {
    const std::string text = utils::Sprintf("Failed to set the time: %s", handled.error());
    syslogger::Error(text);
    post(msg::NewError(req, MessageType::SetTimeResponse, {{"message", text}}));
    return;
  }
  post(msg::NewResponse(req, MessageType::SetTimeResponse, nullptr));
}

}  // namespace cfg
