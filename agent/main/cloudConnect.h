#pragma once
// The cloud-connect control: agent/cloudmanaged decides whether the
// manager session exists.  Also the RMDU setting of the session.
#include <atomic>
#include <chrono>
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
  // Reads the store.
  utils::Expected<std::string> verifyConnectCondition() { return verifyConnectCondition(store_.Read()); }
  // Decides on `config`, the store as just read.
  utils::Expected<std::string> verifyConnectCondition(const utils::Expected<cfg::ConfigMap>& config);
  // The deactivation notice's pause before the session is closed; 1 s.
  std::chrono::milliseconds deactivatePause{1000};
  // True once a check has read the store.
  bool HasRead() const { return read_.load(); }

 private:
  std::atomic<bool> read_{false};
  cfg::ConfigFile& store_;
  sys::System& system_;
  conn::Conn& conn_;
};

// Sets the session's RMDU flag from `config`, the store as read at start-up.
void setRMDU(const utils::Expected<cfg::ConfigMap>& config, conn::Conn& connection);

// Evaluates the control once more as at start-up, on the store as read
// afresh: for a start-up read that failed and was made again. Does nothing
// once a check has read the store (the store's callback, an activation).
using CloudConnectAgain = std::function<void(const utils::Expected<cfg::ConfigMap>&)>;

// Installs the control (the VerifyCloudConnect hook and the store callback,
// which read the store afresh) and evaluates it once on `current`, the store
// as read at start-up.
CloudConnectAgain handleCloudConnectChange(cfg::ConfigFile& store, const utils::Expected<cfg::ConfigMap>& current,
                                           sys::System& system, conn::Conn& connection);

}  // namespace agentmain
