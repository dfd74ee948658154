#include "main/cloudConnect.h"

#include <thread>

#include "cfg/cloudHook.h"
#include "syslogger/syslogger.h"

namespace agentmain {
namespace {

const std::string* Find(const cfg::ConfigMap& c, const std::string& section, const std::string& key) {
  auto s = c.find(section);
  if (s == c.end()) return nullptr;
  auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

}  // namespace

utils::Expected<std::string> CloudConnectCheck::verifyConnectCondition(const utils::Expected<cfg::ConfigMap>& config) {
  if (!config) {
    syslogger::Error("Failed to read config file");
    return std::unexpected(config.error());
  }
  read_ = true;
  const std::string* v = Find(*config, "agent", "cloudmanaged");
  syslogger::Notice("Cloud managed status :", v ? *v : std::string());
  if (v && *v == "true") {
    syslogger::Notice("Cloud Connect is Enabled");
    if (store_.IsCloudConnectEnabled()) {
      syslogger::Notice("Cloud Connect already enabled, do nothing");
      return utils::Fail("Cloud Connect already enabled");
    }
    store_.SetCloudConnectStatus(true);
    return conn::CreateCloudConnection;
  }
  if (v && *v == "false") {
    syslogger::Warning("Cloud Connect is Disabled");
    syslogger::Notice("WSSCONN:Cloud Connect is Disabled");
    if (store_.IsCloudConnectEnabled()) {
      // Only a session that is up can carry the notice; without one the
      // wait would never end.
      conn_.SendOnSession(msg::NewNotify(system_.GetSerialNumber(), msg::MessageType::DeactivateAgent));
      std::this_thread::sleep_for(deactivatePause);  // lets the notice reach the manager first
      conn_.ConnectionState("disconnected", "NOT_ACTIVATED");
      store_.SetCloudConnectStatus(false);
      return conn::DisconnectCloudConnection;
    }
    syslogger::Warning("Cloud Connect already disabled, not doing anything");
    syslogger::Notice("WSSCONN:Cloud Connect already disabled, not doing anything");
    return utils::Fail("Cloud Connect already disabled");
  }
  return std::string();
}

void setRMDU(const utils::Expected<cfg::ConfigMap>& config, conn::Conn& connection) {
  if (!config) {
    syslogger::Error("Failed to read config file for RMDU status check");
    return;
  }
  const std::string* v = Find(*config, "agent", "rmduenabled");
  if (!v) {
    syslogger::Warning("Missing 'rmduenabled' parameter in agent section of config");
    connection.RMDUEnabled = false;
  } else if (*v == "true") {
    syslogger::Notice("(Agent) RMDU is enabled");
    connection.RMDUEnabled = true;
  } else {
    syslogger::Notice("(Agent) RMDU is disabled");
    connection.RMDUEnabled = false;
  }
}

namespace {

// The start-up evaluation: its log lines and what it passes on.
void evaluateAtStart(CloudConnectCheck& check, const utils::Expected<cfg::ConfigMap>& config, conn::Conn& connection) {
  auto cmd = check.verifyConnectCondition(config);
  syslogger::Notice("verifyConnectCondition string is: ", cmd ? *cmd : std::string());
  if (cmd && *cmd == conn::CreateCloudConnection) {
    connection.CloudConnect->Send(*cmd);
    syslogger::Debug("Send info to conn package: ", *cmd);
  } else if (!cmd) {
    syslogger::Error("Error while verifying connect condition, err: ", cmd.error());
  }
}

}  // namespace

CloudConnectAgain handleCloudConnectChange(cfg::ConfigFile& store, const utils::Expected<cfg::ConfigMap>& current,
                                           sys::System& system, conn::Conn& connection) {
  auto check = std::make_shared<CloudConnectCheck>(store, system, connection);
  cfg::VerifyCloudConnect = [check, &connection]() -> utils::Status {
    auto cmd = check->verifyConnectCondition();
    if (!cmd) {
      syslogger::Error("Error: ", cmd.error());
      return std::unexpected(cmd.error());
    }
    if (*cmd == conn::CreateCloudConnection || *cmd == conn::DisconnectCloudConnection) {
      syslogger::Debug("Sending info to conn as: ", *cmd);
      syslogger::Notice("WSSCONN:Sending info to conn as: ", *cmd);
      connection.CloudConnect->Send(*cmd);
    }
    return {};
  };
  store.AddEventHandler([](cfg::FileEventType t) {
    if (t != cfg::FileEventType::FileModified && t != cfg::FileEventType::FileCreated) return;
    if (!cfg::VerifyCloudConnect) {
      syslogger::Error("Failed to update cloud connect status, cb function not found");
      return;
    }
    (void)cfg::VerifyCloudConnect();
  });
  evaluateAtStart(*check, current, connection);
  return [check, &connection](const utils::Expected<cfg::ConfigMap>& config) {
    if (!check->HasRead()) evaluateAtStart(*check, config, connection);
  };
}

}  // namespace agentmain
