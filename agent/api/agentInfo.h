#pragma once
// The agent info file: the agent's view of its manager connection, its
// activation, the remote-command permissions and the VPN tunnel, kept as
// indented JSON for other software on the router.  All reads and updates
// go through one lock.
#include <map>
#include <optional>
#include <string>

#include "utils/error.h"

namespace api {

using Section = std::optional<std::map<std::string, std::string>>;  // nullopt: absent (null in the file)
using Entries = std::map<std::string, std::string>;

struct AgentFileInfo {
  Section Connection;
  Section Activation;
  Section RemoteCommands;
  Section TunnelState;

  // Fills the record from the file; failures are logged and returned.
  utils::Status getActivationDetails();
  // Writes the record to the file (mode 0666).
  utils::Status storeOnDevice() const;

  std::string Indented() const;  // the file form
  std::string Compact() const;   // the /status form
};

const Entries& defaultConnectionInfo();
const Entries& defaultActivationInfo();
const Entries& defaultRemoteCommandsInfo();
const Entries& defaultTunnelInfo();

// The file's path on this device.
std::string AgentInfoPath();

// Creates the file with the defaults, or repairs it at start.
void ApiInit();

void UpdateConnectionInfo(const Entries& entries);
// Fails where the file could not be written (a full or read-only flash):
// the activation is then not recorded.
[[nodiscard]] utils::Status UpdateActivationInfo(const Entries& entries);
void UpdateTunnelInfo(const Entries& entries);

// A consistent copy of the file's record, read under the lock.
AgentFileInfo ReadAgentInfo();

}  // namespace api
