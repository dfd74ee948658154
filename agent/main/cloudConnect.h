#pragma once
// The cloud-connect control: agent/cloudmanaged decides whether the
// manager session exists.  Also the RMDU setting of the session.
#include <functional>
#include <string>

#include "cfg/configFile.h"
#include "conn/conn.h"
#include "sys/system.h"
#include "utils/error.h"

namespace agentmain {

// What the connection should do now: "connect", "disconnect", "" (nothing),
// or an error ("Cloud Connect already enabled"/"... disabled", or the
// store's read failure).
class CloudConnectCheck {
 public:
  CloudConnectCheck(cfg::ConfigFile& store, sys::System& system, conn::Conn& connection)
      : store_(store), system_(system), conn_(connection) {}
  utils::Expected<std::string> verifyConnectCondition();
  // The deactivation notice's pause before the session is closed; 1 s.
  std::chrono::milliseconds deactivatePause{1000};

 private:
  cfg::ConfigFile& store_;
  sys::System& system_;
  conn::Conn& conn_;
};

void setRMDU(cfg::ConfigFile& store, conn::Conn& connection);

// Installs the control (the VerifyCloudConnect hook and the store callback)
// and evaluates it once.
utils::Status handleCloudConnectChange(cfg::ConfigFile& store, sys::System& system, conn::Conn& connection);

}  // namespace agentmain
