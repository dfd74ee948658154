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
      registerLoaded(c);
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

  // The lists hold the tunnels in the order they were registered, newest
  // first, and the oldest is the one evicted.  No clock decides it: the wall
  // clock goes back (to 2000 on a router without one) and forward again at
  // the next time sync, while a tunnel this process opens is always the
  // newest there is.  Those of the state file, opened by an earlier run, are
  // older than all of them and keep the order the file gives them, the only
  // order left of that run (its wall times may have jumped as well).
  void registerLoaded(const CascadeConnection& c) { listOf(c.IsPDN).push_back(c); }
  void registerOpened(const CascadeConnection& c) {
    auto& list = listOf(c.IsPDN);
    list.insert(list.begin(), c);
  }

 private:
  utils::Status openTunnel(softEtherProtocol::Api& api, const std::string& name, bool pdn,
                           const std::vector<std::string>& commands) {
    CascadeConnection c{name, env_.now(), pdn};
    syslogger::Debug("Registering cascade connection", connectionJson(c));
    registerOpened(c);
    // A tunnel that fails to open must not stay listed: it would hold a
    // place of its kind, and a later open would evict a live tunnel for it.
    provisional entry(listOf(pdn));
    syslogger::Debug("Cleaning stale connections");
    if (auto r = cleanStaleConnections(api); !r) {
      syslogger::Error("cleanStaleConnections failed", r.error());
      return r;  // nothing saved or run yet
    }
    syslogger::Debug("Saving bridge state");
    if (auto r = saveState(api); !r) {
      syslogger::Error("saveState failed", r.error());
      entry.drop();
      resave(api);
      return r;
    }
    syslogger::Debug("Running commands", loggableCommands(commands));
    if (auto r = env_.run(commands); !r) {
      syslogger::Error("RunCommands failed", r.error());
      entry.drop();
      deleteLeftover(api, name);
      resave(api);
      return r;
    }
    entry.keep();
    syslogger::Debug("OpenTunnel completed successfully");
    return {};
  }

  // The entry an open put first in its list, taken out again unless kept,
  // also when the open ends by an exception.  Nothing else reorders the
  // list meanwhile: the clean-up cuts only its tail.
  class provisional {
   public:
    explicit provisional(std::vector<CascadeConnection>& list) : list_(&list) {}
    provisional(const provisional&) = delete;
    provisional& operator=(const provisional&) = delete;
    ~provisional() { drop(); }
    void keep() { list_ = nullptr; }
    void drop() {
      if (list_ != nullptr && !list_->empty()) list_->erase(list_->begin());
      list_ = nullptr;
    }

   private:
    std::vector<CascadeConnection>* list_;
  };

  // A script that failed part way may have made the cascade connection:
  // it goes too, unless a listed tunnel of the same name owns it.
  void deleteLeftover(softEtherProtocol::Api& api, const std::string& name) {
    for (const auto* list : {&sra_, &pdn_})
      for (const auto& c : *list)
        if (c.Name == name) return;
    if (auto r = api.DeleteLink(hubName, name); !r) {
      syslogger::Debugf("No cascade connection %s left by the failed commands: %v", name, r.error());
    } else {
      syslogger::Noticef("Deleted cascade connection %s left by the failed commands", name);
    }
  }

  // The state file written again without the failed tunnel (and without a
  // tunnel the open evicted); when the disk is still full it keeps its
  // previous content, which the next successful save replaces.
  void resave(softEtherProtocol::Api& api) {
    if (auto r = saveState(api); !r)
      syslogger::Errorf("Failed to save the bridge state after a failed open: %v", r.error());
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

  std::vector<CascadeConnection>& listOf(bool pdn) { return pdn ? pdn_ : sra_; }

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
