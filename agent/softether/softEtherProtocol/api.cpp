// How each operation's result is read from the bridge's response pack, and
// the one operation made of several calls.
#include <nlohmann/json.hpp>

#include "softether/softEtherProtocol/softEther.h"

namespace softEtherProtocol {
namespace {

std::unexpected<utils::Error> invalid(const std::string& reason) { return utils::Fail("invalid response: " + reason); }

// The element's values, which must be present and number `n` (when given).
utils::Expected<const std::vector<Value>*> values(const Pack& p, const std::string& name, std::optional<std::size_t> n = {}) {
  auto it = p.find(name);
  if (it == p.end()) {
    if (n && *n == 0) {
      static const std::vector<Value> none;
      return &none;
    }
    return invalid("missing element " + name);
  }
  if (n && it->second.values.size() != *n) return invalid("different length");
  return &it->second.values;
}

utils::Expected<std::uint32_t> integer(const Value& v) {
  if (const auto* i = std::get_if<std::uint32_t>(&v)) return *i;
  return invalid("not an integer value");
}

utils::Expected<bool> flag(const Value& v) {
  if (const auto* i = std::get_if<std::uint32_t>(&v)) return *i != 0;
  return invalid("not a boolean value");
}

utils::Expected<std::string> text(const Value& v, const std::string& name) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return invalid("element " + name + " is not a string value");
}

}  // namespace

namespace result {

utils::Expected<std::vector<std::string>> Names(const Pack& p) {
  std::vector<std::string> out;
  auto it = p.find("Name");
  if (it == p.end()) return out;
  for (const auto& v : it->second.values) {
    auto s = text(v, "Name");
    if (!s) return std::unexpected(s.error());
    out.push_back(*s);
  }
  return out;
}

utils::Expected<std::vector<Link>> Links(const Pack& p) {
  auto names = p.find("AccountName");
  if (names == p.end()) return std::vector<Link>{};
  const std::size_t n = names->second.values.size();
  const char* needed[] = {"ConnectedHubName", "Hostname", "Online", "Connected", "ConnectedTime", "LastError"};
  std::map<std::string, const std::vector<Value>*> cols;
  for (const char* name : needed) {
    auto v = values(p, name);
    if (!v) return std::unexpected(v.error());
    if ((*v)->size() != n) return invalid("different length");
    cols[name] = *v;
  }
  std::vector<Link> out;
  for (std::size_t i = 0; i < n; ++i) {
    Link l;
    auto name = text(names->second.values[i], "AccountName");
    auto hub = text((*cols["ConnectedHubName"])[i], "ConnectedHubName");
    auto peer = text((*cols["Hostname"])[i], "Hostname");
    auto online = flag((*cols["Online"])[i]);
    auto connected = flag((*cols["Connected"])[i]);
    auto lastError = integer((*cols["LastError"])[i]);
    const auto* time = std::get_if<std::uint64_t>(&(*cols["ConnectedTime"])[i]);
    for (const utils::Error* e : {name ? nullptr : &name.error(), hub ? nullptr : &hub.error(),
                                  peer ? nullptr : &peer.error(), online ? nullptr : &online.error(),
                                  connected ? nullptr : &connected.error(), lastError ? nullptr : &lastError.error()})
      if (e) return std::unexpected(*e);
    if (time == nullptr) return invalid("element ConnectedTime is not a 64-bit integer value");
    l.Name = *name;
    l.Hub = *hub;
    l.Peer = *peer;
    l.Online = *online;
    l.Connected = *connected;
    // Seconds since 1970; a value beyond what a signed count holds is cut there.
    l.ConnectedTime = std::chrono::sys_seconds(std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(*time, INT64_MAX))));
    l.LastError = *lastError;
    out.push_back(std::move(l));
  }
  return out;
}

utils::Expected<std::map<std::uint16_t, bool>> Listeners(const Pack& p) {
  auto ports = values(p, "Ports");
  if (!ports) return std::unexpected(ports.error());
  auto enables = values(p, "Enables", (*ports)->size());
  if (!enables) return std::unexpected(enables.error());
  std::map<std::uint16_t, bool> out;
  for (std::size_t i = 0; i < (*ports)->size(); ++i) {
    auto port = integer((**ports)[i]);
    if (!port) return std::unexpected(port.error());
    auto on = flag((**enables)[i]);
    if (!on) return std::unexpected(on.error());
    out[static_cast<std::uint16_t>(*port)] = *on;
  }
  return out;
}

utils::Expected<std::vector<Bridge>> LocalBridges(const Pack& p) {
  auto num = values(p, "NumItem");
  if (!num) return std::unexpected(num.error());
  if ((*num)->empty()) return invalid("element NumItem holds no value");
  auto n = integer((**num)[0]);
  if (!n) return std::unexpected(n.error());
  std::map<std::string, const std::vector<Value>*> cols;
  for (const char* name : {"DeviceName", "HubNameLB", "Online", "Active", "TapMode"}) {
    auto v = values(p, name, *n);
    if (!v) return std::unexpected(v.error());
    cols[name] = *v;
  }
  std::vector<Bridge> out;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto device = text((*cols["DeviceName"])[i], "DeviceName");
    auto hub = text((*cols["HubNameLB"])[i], "HubNameLB");
    auto online = flag((*cols["Online"])[i]);
    auto active = flag((*cols["Active"])[i]);
    auto tap = flag((*cols["TapMode"])[i]);
    for (const utils::Error* e : {device ? nullptr : &device.error(), hub ? nullptr : &hub.error(),
                                  online ? nullptr : &online.error(), active ? nullptr : &active.error(),
                                  tap ? nullptr : &tap.error()})
      if (e) return std::unexpected(*e);
    out.push_back(Bridge{*device, *hub, *online, *active, *tap});
  }
  return out;
}

utils::Expected<std::uint32_t> FlushValue(const Pack& p) {
  auto v = values(p, "IntValue");
  if (!v) return std::unexpected(v.error());
  if ((*v)->size() != 1) return invalid("expected 1 value");
  return integer((**v)[0]);
}

std::map<std::string, std::string> UserStats(const Pack& p) {
  static const std::pair<const char*, const char*> keys[] = {{"loginCount", "NumLogin"},
                                                              {"sendBroadcastBytes", "Send.BroadcastBytes"},
                                                              {"recvBroadcastBytes", "Recv.BroadcastBytes"},
                                                              {"sendUnicastBytes", "Send.UnicastBytes"},
                                                              {"recvUnicastBytes", "Recv.UnicastBytes"}};
  std::map<std::string, std::string> out;
  for (const auto& [key, element] : keys) {
    auto it = p.find(element);
    if (it == p.end()) continue;
    for (const auto& v : it->second.values) {
      if (const auto* i = std::get_if<std::uint32_t>(&v)) out[key] = std::to_string(*i);
      if (const auto* i = std::get_if<std::uint64_t>(&v)) out[key] = std::to_string(*i);
    }
  }
  return out;
}

}  // namespace result

}  // namespace softEtherProtocol
