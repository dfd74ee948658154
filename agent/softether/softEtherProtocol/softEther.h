#pragma once
// The bridge administration client: a TLS connection to the bridge's
// administration port, the two HTTP-framed opening exchanges (watermark,
// then the administrator login with a SHA-0 password proof), and remote
// procedure calls, each a length-prefixed pack naming the procedure.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "softether/softEtherProtocol/pack.h"
#include "utils/error.h"

namespace connection {
class Connector;
}

namespace softEtherProtocol {

// One cascade connection of a hub.
struct Link {
  std::string Name;
  std::string Hub;
  std::string Peer;
  bool Online = false;
  bool Connected = false;
  std::chrono::sys_seconds ConnectedTime{};
  std::uint32_t LastError = 0;
  bool operator==(const Link&) const = default;
};

// One local bridge.
struct Bridge {
  std::string Device;
  std::string Hub;
  bool Online = false;
  bool Active = false;
  bool TapMode = false;
  bool operator==(const Bridge&) const = default;
};

class Api {
 public:
  virtual ~Api() = default;
  virtual utils::Status AddLocalBridge(const std::string& hub, const std::string& device, bool tapMode) = 0;
  virtual utils::Expected<std::vector<std::string>> AllSessions(const std::string& hub) = 0;
  virtual utils::Expected<std::vector<std::string>> AllTunnelUsers(const std::string& hub) = 0;
  // Ends the connection (StopDial); always succeeds.
  virtual utils::Status Close() = 0;
  // Makes the given ports the bridge's only enabled listeners.
  virtual utils::Status ConfigureListeners(const std::vector<std::uint16_t>& ports) = 0;
  virtual utils::Status CreateListener(std::uint16_t port, bool enabled) = 0;
  virtual utils::Status DeleteLink(const std::string& hub, const std::string& name) = 0;
  virtual utils::Status DeleteListener(std::uint16_t port) = 0;
  virtual utils::Status EnableListener(std::uint16_t port, bool enabled) = 0;
  virtual utils::Expected<std::vector<Link>> EnumLink(const std::string& hub) = 0;
  virtual utils::Expected<std::map<std::uint16_t, bool>> EnumListener() = 0;
  virtual utils::Expected<std::vector<Bridge>> EnumLocalBridge() = 0;
  // Makes the bridge write its configuration; the bridge's answer value.
  virtual utils::Expected<std::uint32_t> Flush() = 0;
  virtual utils::Expected<Pack> GetSecureNATOption(const std::string& hub) = 0;
  virtual std::string GetServerPassword() = 0;
  virtual utils::Expected<std::map<std::string, std::string>> GetTunnelUserStats(const std::string& hub,
                                                                                 const std::string& user) = 0;
};

// How long the client waits for the bridge.  A call's limit runs from the
// moment it is made: waiting for its turn on the connection, writing the
// request, and reading the whole response.
struct Limits {
  std::chrono::milliseconds login{60000};  // InitSoftEtherConnection: connected and logged in
  std::chrono::milliseconds call{30000};   // one procedure call
};

// The longest response the client reads (a call's frame, or the body of an
// opening exchange): the bridge's answers here are a few KiB; a length past
// this one is an out-of-step or hostile peer, and the exchange fails.
inline constexpr std::size_t maxResponseLength = 1024 * 1024;

// Connects and logs in; only "127.0.0.1:443" is accepted.  Gives up after 60 s.
utils::Expected<std::unique_ptr<Api>> InitSoftEtherConnection(const std::string& hostIpPort);

// The same over a given transport, with given limits (for tests).
utils::Expected<std::unique_ptr<Api>> InitOverConnector(std::unique_ptr<connection::Connector> transport,
                                                        Limits limits);

// ConfigureListeners in terms of the other operations.
utils::Status configureListeners(Api& api, const std::vector<std::uint16_t>& ports);

// The login proof: SHA-0 of (SHA-0 of the password, then the challenge);
// without a challenge the password's SHA-0 itself.
std::string hashPassword(const std::string& password, const std::string& challenge);

// How each operation's result is read from the response pack.  A shape
// problem is "invalid response: <reason>".
namespace result {
utils::Expected<std::vector<std::string>> Names(const Pack& p);
utils::Expected<std::vector<Link>> Links(const Pack& p);
utils::Expected<std::map<std::uint16_t, bool>> Listeners(const Pack& p);
utils::Expected<std::vector<Bridge>> LocalBridges(const Pack& p);
utils::Expected<std::uint32_t> FlushValue(const Pack& p);
std::map<std::string, std::string> UserStats(const Pack& p);
}  // namespace result

}  // namespace softEtherProtocol
