#pragma once
// Test support: an Api that keeps a bridge's listeners, local bridges and
// cascade connections in memory, records every call, and fails the calls
// it is told to fail.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "softether/softEtherProtocol/softEther.h"
#include "utils/format.h"

namespace softEtherProtocol::testing {

struct FakeBridgeState {
  std::mutex mu;
  std::map<std::uint16_t, bool> listeners;
  std::vector<Bridge> bridges;
  std::vector<std::string> links;  // cascade connections of hub BRIDGE
  std::vector<std::string> calls;  // "Operation arg ...", in order
  std::set<std::string> failing;   // operation names (or "DeleteLink name") that fail
  bool bridgeComesUp = true;       // a local bridge added becomes active
  int opened = 0, closed = 0;
};

class FakeApi final : public Api {
 public:
  explicit FakeApi(std::shared_ptr<FakeBridgeState> s) : s_(std::move(s)) {
    std::lock_guard lk(s_->mu);
    ++s_->opened;
  }

  utils::Status AddLocalBridge(const std::string& hub, const std::string& device, bool tapMode) override {
    if (auto f = record("AddLocalBridge", hub + " " + device + " " + (tapMode ? "true" : "false")); !f) return f;
    std::lock_guard lk(s_->mu);
    s_->bridges.push_back(Bridge{device, hub, true, s_->bridgeComesUp, tapMode});
    return {};
  }
  utils::Expected<std::vector<std::string>> AllSessions(const std::string&) override { return std::vector<std::string>{}; }
  utils::Expected<std::vector<std::string>> AllTunnelUsers(const std::string&) override { return std::vector<std::string>{}; }
  utils::Status Close() override {
    std::lock_guard lk(s_->mu);
    ++s_->closed;
    return {};
  }
  utils::Status ConfigureListeners(const std::vector<std::uint16_t>& ports) override {
    if (auto f = record("ConfigureListeners", ""); !f) return f;
    return configureListeners(*this, ports);
  }
  utils::Status CreateListener(std::uint16_t port, bool enabled) override {
    if (auto f = record("CreateListener", utils::Sprintf("%d %v", port, enabled)); !f) return f;
    std::lock_guard lk(s_->mu);
    s_->listeners[port] = enabled;
    return {};
  }
  utils::Status DeleteLink(const std::string& hub, const std::string& name) override {
    if (auto f = record("DeleteLink", hub + " " + name); !f) return f;
    std::lock_guard lk(s_->mu);
    if (s_->failing.count("DeleteLink " + name)) return utils::Fail("cannot delete " + name);
    std::erase(s_->links, name);
    return {};
  }
  utils::Status DeleteListener(std::uint16_t port) override {
    if (auto f = record("DeleteListener", std::to_string(port)); !f) return f;
    std::lock_guard lk(s_->mu);
    s_->listeners.erase(port);
    return {};
  }
  utils::Status EnableListener(std::uint16_t port, bool enabled) override {
    if (auto f = record("EnableListener", utils::Sprintf("%d %v", port, enabled)); !f) return f;
    std::lock_guard lk(s_->mu);
    s_->listeners[port] = enabled;
    return {};
  }
  utils::Expected<std::vector<Link>> EnumLink(const std::string& hub) override {
    if (auto f = record("EnumLink", hub); !f) return std::unexpected(f.error());
    std::lock_guard lk(s_->mu);
    std::vector<Link> out;
    for (const auto& n : s_->links) out.push_back(Link{n, hub, "peer", true, true, {}, 0});
    return out;
  }
  utils::Expected<std::map<std::uint16_t, bool>> EnumListener() override {
    if (auto f = record("EnumListener", ""); !f) return std::unexpected(f.error());
    std::lock_guard lk(s_->mu);
    return s_->listeners;
  }
  utils::Expected<std::vector<Bridge>> EnumLocalBridge() override {
    if (auto f = record("EnumLocalBridge", ""); !f) return std::unexpected(f.error());
    std::lock_guard lk(s_->mu);
    return s_->bridges;
  }
  utils::Expected<std::uint32_t> Flush() override {
    if (auto f = record("Flush", ""); !f) return std::unexpected(f.error());
    return 0u;
  }
  utils::Expected<Pack> GetSecureNATOption(const std::string&) override { return Pack{}; }
  std::string GetServerPassword() override { return ""; }
  utils::Expected<std::map<std::string, std::string>> GetTunnelUserStats(const std::string&, const std::string&) override {
    return std::map<std::string, std::string>{};
  }

 private:
  utils::Status record(const std::string& op, const std::string& args) {
    std::lock_guard lk(s_->mu);
    s_->calls.push_back(args.empty() ? op : op + " " + args);
    if (s_->failing.count(op)) return utils::Fail(op + " failed");
    return {};
  }
  std::shared_ptr<FakeBridgeState> s_;
};

}  // namespace softEtherProtocol::testing
