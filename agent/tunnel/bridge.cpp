// The tunnels: cascade connections of hub "BRIDGE", at most maxSRA of kind
// sra and maxPDN of kind pdn, newest first, persisted through the
// StateManager after every change.
#include <unistd.h>

#include <map>

#include "msg/secrets.h"
#include "syslogger/syslogger.h"
#include "tunnel/bridge.h"
#include "tunnel/connect.h"

namespace tunnel {
namespace {

// The manager's script sets the cascade connections' passwords.
nlohmann::json loggableCommands(const std::vector<std::string>& commands) {
  return msg::MaskSecrets(nlohmann::json(commands));
}

nlohmann::json connectionJson(const CascadeConnection& c) {
  return {{"Name", c.Name},
          {"Created", std::chrono::duration_cast<std::chrono::seconds>(c.Created.time_since_epoch()).count()},
          {"IsPDN", c.IsPDN}};
}

class bridge final : public Bridge {
 public:
  bridge(StateManager& stateManager, Env env) : stateManager_(stateManager), env_(std::move(env)) {}

  // New, from step 4 on.
  utils::Status load(softEtherProtocol::Api& api) {
    if (auto r = env_.start(); !r) {
      syslogger::Errorf("Failed to Start the VPNbridge, err: %v", r.error());
      return r;
    }
    auto state = stateManager_.LoadState();
    if (!state) return std::unexpected(state.error());
    auto links = api.EnumLink(hubName);
    if (!links) return std::unexpected(links.error());
    std::map<std::string, softEtherProtocol::Link> byName;
    for (const auto& l : *links) byName[l.Name] = l;
    for (const auto& c : state->CascadeConnections) {
      auto it = byName.find(c.Name);
      if (it == byName.end()) continue;  // gone from the service: dropped
      registerCascadeConnection(c);
      byName.erase(it);
    }
    // Cascade connections the state does not know are deleted.
    for (const auto& [name, link] : byName) (void)api.DeleteLink(hubName, name);
    if (auto r = cleanStaleConnections(api); !r) return r;
    if (auto r = saveState(api); !r) return r;
    if (sra_.empty() && pdn_.empty()) (void)env_.stop();
    return {};
  }

  utils::Status CloseAllTunnels() override {
    auto api = apiConnect(env_);
    if (!api) return std::unexpected(api.error());
    for (auto* list : {&sra_, &pdn_})
      for (const auto& c : *list)
        if (auto r = (*api)->DeleteLink(hubName, c.Name); !r) return r;
    sra_.clear();
    pdn_.clear();
    if (auto r = saveState(**api); !r) return r;
    api->Close();
    (void)env_.stop();
    return {};
  }

  utils::Status CloseTunnel(const std::string& name) override {
    auto api = apiConnect(env_);
    if (!api) return std::unexpected(api.error());
    auto r = closeTunnel(**api, name);
    api->Close();
    if (sra_.empty() && pdn_.empty()) {
      syslogger::Info("Last active connection was deleted. Stopping VPNbridge...");
      (void)env_.stop();
    }
    return r;
  }

  utils::Expected<bool> IsIdle() override {
    auto api = apiConnect(env_);
    if (!api) return std::unexpected(api.error());
    auto links = (*api)->EnumLink(hubName);
    if (!links) return std::unexpected(links.error());
    return links->empty();
  }

  utils::Status OpenTunnel(const std::string& name, bool pdn, const std::vector<std::string>& commands) override {
    syslogger::Debug("OpenTunnel called", name, pdn, loggableCommands(commands));
    auto api = apiConnect(env_);
    if (!api) {
      syslogger::Error("apiConnect failed", api.error());
      return std::unexpected(api.error());
    }
    auto r = openTunnel(**api, name, pdn, commands);
    syslogger::Debug("Closing SoftEther session");
    return r;
  }

  utils::Status RunCommands(const std::vector<std::string>& commands) override { return env_.run(commands); }

  void Stop() override { (void)env_.stop(); }

  // Newest first; among equal times, in order of registration.
  void registerCascadeConnection(const CascadeConnection& c) {
    auto& list = c.IsPDN ? pdn_ : sra_;
    auto it = std::find_if(list.begin(), list.end(), [&](const CascadeConnection& e) { return e.Created < c.Created; });
    list.insert(it, c);
  }

 private:
  utils::Status openTunnel(softEtherProtocol::Api& api, const std::string& name, bool pdn,
                           const std::vector<std::string>& commands) {
    CascadeConnection c{name, std::chrono::system_clock::now(), pdn};
    syslogger::Debug("Registering cascade connection", connectionJson(c));
    registerCascadeConnection(c);
    syslogger::Debug("Cleaning stale connections");
    if (auto r = cleanStaleConnections(api); !r) {
      syslogger::Error("cleanStaleConnections failed", r.error());
      return r;
    }
    syslogger::Debug("Saving bridge state");
    if (auto r = saveState(api); !r) {
      syslogger::Error("saveState failed", r.error());
      return r;
    }
    syslogger::Debug("Running commands", loggableCommands(commands));
    if (auto r = env_.run(commands); !r) {
      syslogger::Error("RunCommands failed", r.error());
      return r;
    }
    syslogger::Debug("OpenTunnel completed successfully");
    return {};
  }

  utils::Status closeTunnel(softEtherProtocol::Api& api, const std::string& name) {
    bool found = false;
    for (auto* list : {&sra_, &pdn_}) {
      auto it = std::find_if(list->begin(), list->end(), [&](const CascadeConnection& c) { return c.Name == name; });
      if (it != list->end()) {
        list->erase(it);
        found = true;
        break;
      }
    }
    if (!found) return utils::Fail(ErrNotFound);
    if (auto r = api.DeleteLink(hubName, name); !r) return r;
    return saveState(api);
  }

  utils::Status cleanStaleConnections(softEtherProtocol::Api& api) {
    std::vector<std::string> stale;
    for (std::size_t i = maxSRA; i < sra_.size(); ++i) stale.push_back(sra_[i].Name);
    for (std::size_t i = maxPDN; i < pdn_.size(); ++i) stale.push_back(pdn_[i].Name);
    for (const auto& name : stale)
      if (auto r = api.DeleteLink(hubName, name); !r)
        return utils::Fail(utils::Sprintf("cannot clean up connection %s: %v", name, r.error()));
    if (!stale.empty()) {
      if (sra_.size() > maxSRA) sra_.resize(maxSRA);
      if (pdn_.size() > maxPDN) pdn_.resize(maxPDN);
    }
    return {};
  }

  utils::Status saveState(softEtherProtocol::Api& api) {
    if (auto r = api.Flush(); !r) return utils::Fail(utils::Sprintf("flush error: %v", r.error()));
    ::sync();
    State s;
    s.CascadeConnections = sra_;
    s.CascadeConnections.insert(s.CascadeConnections.end(), pdn_.begin(), pdn_.end());
    return stateManager_.SaveState(s);
  }

  std::vector<CascadeConnection> sra_, pdn_;
  StateManager& stateManager_;
  Env env_;
};

}  // namespace

utils::Expected<std::unique_ptr<Bridge>> New(StateManager& stateManager) { return New(stateManager, DefaultEnv()); }

utils::Expected<std::unique_ptr<Bridge>> New(StateManager& stateManager, Env env) {
  // A set-up that was skipped or failed means no service at all: the check
  // comes before anything starts it.
  if (!isDone()) return utils::Fail("Tunnel bridge is not ready");
  auto api = apiConnect(env);
  if (!api) return std::unexpected(api.error());
  auto b = std::make_unique<bridge>(stateManager, std::move(env));
  if (auto r = b->load(**api); !r) return std::unexpected(r.error());
  return std::unique_ptr<Bridge>(std::move(b));
}

}  // namespace tunnel
