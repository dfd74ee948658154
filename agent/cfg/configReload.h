#pragma once
// Service reloads after a configuration change: which changed settings make
// which router services restart (or the router reboot), and running them.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "utils/error.h"

namespace cfg {

enum class ReloadKind : int {
  reloadByReboot = 0,
  reloadDDNS = 1,
  reloadNTP = 2,
  reloadOpenVPN = 3,
  reloadIPSec = 4,
  reloadLAN = 5,
  reloadWAN = 6,
  reloadSSH = 7,
  reloadSerial = 8,
  reloadModbus = 9,
  reloadWeb = 10,
  reloadFirewall = 11,
  reloadAgent = 12,
  reloadEIP = 13,
  reloadSyslogd = 15,
};

// Changed keys per section.
using ChangedKeys = std::map<std::string, std::set<std::string>>;

// The reload one changed setting asks for, if any.
std::optional<ReloadKind> configToReload(const std::string& section, const std::string& key);

// The command of a kind, device paths as the router has them (unresolved).
const std::vector<std::string>& reloadCommand(ReloadKind kind);

// Runs one kind's command and waits for it.  A router without the SSH init
// script has nothing to restart: success.
utils::Status doReload(ReloadKind kind);

// The reloads the changes ask for, each kind once.
std::set<ReloadKind> reloadsFor(const ChangedKeys& changes);

// Runs the reloads for `changes`.  A reboot covers everything else: it is
// announced through `onReboot` and then run alone.  Otherwise each kind runs
// once, stopping at the first failure.  `run` is the command runner (tests
// give their own).
utils::Status triggerReloads(const ChangedKeys& changes, const std::function<void()>& onReboot,
                             const std::function<utils::Status(ReloadKind)>& run = doReload);

}  // namespace cfg
