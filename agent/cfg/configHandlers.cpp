#include "cfg/configHandlers.h"

#include "msg/secrets.h"
#include "sys/executeCommand.h"
#include "sys/system.h"
#include "syslogger/syslogger.h"
#include "utils/devpath.h"
#include "utils/format.h"
#include "utils/select.h"
#include "version/version.h"

namespace cfg {
namespace {

using msg::MessageType;

constexpr std::string_view kPasswordScript = "/vlmr/scripts/cryptoPassword.sh";

nlohmann::json toJson(const ConfigMap& config) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [section, keys] : config) out[section] = keys;
  return out;
}

nlohmann::json message(const std::string& text) { return {{"message", text}}; }

}  // namespace

// ------------------------------------------------------------ helpers

std::string base64Encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    uint32_t n = uint8_t(in[i]) << 16;
    if (rest == 2) n |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

utils::Expected<std::string> base64Decode(std::string_view in) {
  std::string text;
  for (char c : in) {
    if (c != '\r' && c != '\n') text += c;
  }
  auto fail = [] { return utils::Fail("illegal base64 data"); };
  if (text.size() % 4 != 0) return fail();
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t n = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int v;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
      else if (c >= '0' && c <= '9') v = c - '0' + 52;
      else if (c == '+') v = 62;
      else if (c == '/') v = 63;
      else if (c == '=' && last && j >= 2) {
        v = 0;
        ++pad;
      } else {
        return fail();
      }
      if (pad > 0 && c != '=') return fail();  // data after padding
      n = (n << 6) | uint32_t(v);
    }
    out += char((n >> 16) & 0xff);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

utils::Expected<std::string> aesPassword(const std::string& managerForm) {
  auto plain = base64Decode(managerForm);
  if (!plain) return std::unexpected(plain.error());
  // A program argument ends at the first NUL: such a password cannot be
  // handed to the script intact.
  if (plain->find('\0') != std::string::npos) return utils::Fail("password contains a NUL byte");
  return sys::ExecuteCmd(utils::DevicePath(kPasswordScript), {"enc", *plain});
}

utils::Expected<std::string> aesDecryptPassword(const std::string& stored) {
  if (stored.find('\0') != std::string::npos) return utils::Fail("password contains a NUL byte");
  auto plain = sys::ExecuteCmd(utils::DevicePath(kPasswordScript), {"dec", stored});
  if (!plain) return std::unexpected(plain.error());
  return base64Encode(*plain);
}

utils::Expected<std::string> ManagerPassword::From(const std::string& stored) {
  std::lock_guard lk(mu_);
  if (last_ && last_->first == stored) return last_->second;
  auto managerForm = aesDecryptPassword(stored);
  if (managerForm) last_.emplace(stored, *managerForm);
  return managerForm;
}

nlohmann::json loggable(const nlohmann::json& data) {
  // Message data is a map: absent data shows as an empty one.
  if (data.is_null()) return nlohmann::json::object();
  return msg::MaskSecrets(data);
}

nlohmann::json loggable(const ConfigMap& config) { return loggable(toJson(config)); }

ChangedKeys changedKeys(const ConfigMap& cache, const ConfigMap& next) {
  ChangedKeys changes;
  for (const auto& [section, keys] : cache) {
    const auto ns = next.find(section);
    for (const auto& [key, value] : keys) {
      std::string now;
      if (ns != next.end()) {
        if (auto nk = ns->second.find(key); nk != ns->second.end()) now = nk->second;
      }
      if (now != value) changes[section].insert(key);
    }
  }
  return changes;
}

ConfigMap diff(const ConfigMap& cache, const ConfigMap& next) {
  ConfigMap out;
  for (const auto& [section, keys] : next) {
    const auto cs = cache.find(section);
    if (cs == cache.end() || cs->second != keys) out[section] = keys;
  }
  return out;
}

namespace {

// Every setting whose value differs between `a` and `b`, a setting that only
// one of them has included.
ChangedKeys differingKeys(const ConfigMap& a, const ConfigMap& b) {
  ChangedKeys out;
  auto oneWay = [&out](const ConfigMap& from, const ConfigMap& to) {
    for (const auto& [section, keys] : from) {
      const auto ts = to.find(section);
      for (const auto& [key, value] : keys) {
        if (ts == to.end()) {
          out[section].insert(key);
          continue;
        }
        const auto tk = ts->second.find(key);
        if (tk == ts->second.end() || tk->second != value) out[section].insert(key);
      }
    }
  };
  oneWay(a, b);
  oneWay(b, a);
  return out;
}

// `keys` without the settings of `drop`.
ChangedKeys withoutKeys(ChangedKeys keys, const ChangedKeys& drop) {
  for (const auto& [section, dropped] : drop) {
    auto it = keys.find(section);
    if (it == keys.end()) continue;
    for (const auto& key : dropped) it->second.erase(key);
    if (it->second.empty()) keys.erase(it);
  }
  return keys;
}

// The sections of `config` that hold one of `keys`, each taken whole.
ConfigMap sectionsOf(const ConfigMap& config, const ChangedKeys& keys) {
  ConfigMap out;
  for (const auto& [section, unused] : keys) {
    if (auto it = config.find(section); it != config.end()) out[section] = it->second;
  }
  return out;
}

std::optional<std::string> valueOf(const ConfigMap& config, const std::string& section, const std::string& key) {
  const auto s = config.find(section);
  if (s == config.end()) return std::nullopt;
  const auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

// Sets or (for no value) removes one setting.
void putValue(ConfigMap& config, const std::string& section, const std::string& key,
              const std::optional<std::string>& value) {
  if (value) {
    config[section][key] = *value;
    return;
  }
  auto s = config.find(section);
  if (s == config.end()) return;
  s->second.erase(key);
  if (s->second.empty()) config.erase(s);
}

bool contains(const ChangedKeys& keys, const std::string& section, const std::string& key) {
  const auto s = keys.find(section);
  return s != keys.end() && s->second.contains(key);
}

}  // namespace

nlohmann::json convertConfig(const ConfigMap& config, ManagerPassword& password) {
  nlohmann::json out = toJson(config);
  out["agentVersion"] = version::Version;
  if (auto web = config.find("web"); web != config.end()) {
    auto pass = web->second.find("pass");
    const std::string stored = pass == web->second.end() ? std::string() : pass->second;
    if (auto managerForm = password.From(stored)) {
      out["web"]["pass"] = *managerForm;
    } else {
      syslogger::Errorf("Unable to decrypt password: %v", managerForm.error());
    }
  }
  return out;
}

// ------------------------------------------------------------ service

void writeWatch::Begin() {
  std::lock_guard lk(mu_);
  active_ = true;
  readDone_ = false;
  seen_.clear();
}

void writeWatch::ReadDone() { readDone_ = true; }

bool writeWatch::Seen(ConfigFile& store) {
  std::lock_guard lk(mu_);
  if (!active_) return false;
  const bool overlapped = !readDone_;
  if (auto now = store.Read()) {
    seen_.push_back({std::move(*now), overlapped});
  } else {
    syslogger::Errorf("Failed to read config %v", now.error());
  }
  return true;
}

std::vector<writeWatch::Read> writeWatch::End() {
  std::lock_guard lk(mu_);
  active_ = false;
  return std::move(seen_);
}

config::config(std::shared_ptr<ConfigFile> file, sys::System& system, utils::ChanPtr<conn::Outgoing> send)
    : config_(std::move(file)), system_(system), send_(std::move(send)) {}

config::~config() {
  stop_.Stop();
  updates_->Close();
  updater_.Join();
}

std::unique_ptr<Config> NewConfig(std::shared_ptr<ConfigFile> file, sys::System& system,
                                  utils::ChanPtr<conn::Outgoing> send) {
  return std::make_unique<config>(std::move(file), system, std::move(send));
}

void config::post(msg::DeviceMessage m) {
  utils::Select sel;
  sel.OnSend(send_, conn::Outgoing(std::move(m)));
  sel.OnRecv(stop_.C(), [] {});
  sel.Wait();
}

utils::Status config::Start(const utils::Expected<ConfigMap>& current) {
  if (!current) return utils::Fail(utils::Sprintf("Failed to read config %v", current.error()));
  {
    std::unique_lock lk(rwMutex_);
    configData_ = *current;
  }
  if (!updater_.Joinable()) {
    auto task = utils::StartThread("cfg-update", [this] {
      while (updates_->Recv()) sendConfigUpdate();
    });
    if (!task) return std::unexpected(task.error());
    updater_ = std::move(*task);
  }
  // The callback runs on the store's watch task, which the store owns: it
  // only hands the work over.
  auto updates = updates_;
  auto writing = writeWatch_;
  auto managed = managedChange_;
  ConfigFile* store = config_.get();
  config_->AddEventHandler([updates, writing, managed, store](FileEventType t) {
    if (t != FileEventType::FileModified && t != FileEventType::FileCreated) return;
    // A change during a Set's write is the Set's to keep and report.
    if (writing->Seen(*store)) return;
    // While the device is not cloud-managed the cache stays as it is, but the
    // change that makes it managed again must be taken: the cloud-connect
    // control sets the flag for it only after this callback (it registers
    // later), so with the flag clear the report looks at the store itself.
    if (store->IsCloudConnectEnabled()) managed->store(true);
    std::monostate v;
    (void)updates->TrySend(v);  // one already waiting reads the store afresh too
  });
  config_->StartWatch();
  return {};
}

uint64_t config::AddHandler(ConfigModifiedCallback cb) {
  std::lock_guard lk(eventHandlersLock_);
  const uint64_t id = eventHandlerId_++;
  eventHandlers_[id] = std::move(cb);
  return id;
}

void config::RemoveHandler(uint64_t id) {
  std::lock_guard lk(eventHandlersLock_);
  eventHandlers_.erase(id);
}

void config::callHandlers() {
  std::lock_guard lk(eventHandlersLock_);
  for (auto& [id, cb] : eventHandlers_) {
    if (cb) cb();
  }
}

utils::ChanPtr<bool> config::GetActivationInfo() { return activationInfo_; }

utils::Expected<std::string> config::GetValue(const std::string& section, const std::string& key) {
  std::shared_lock lk(rwMutex_);
  auto s = configData_.find(section);
  if (s == configData_.end()) return utils::Fail("not found");
  auto k = s->second.find(key);
  if (k == s->second.end()) return utils::Fail("not found");
  return k->second;
}

void config::Get(const msg::DeviceMessage& req) {
  std::shared_lock lk(rwMutex_);
  syslogger::Infof("GetConfiguration %v", loggable(req.Data));
  nlohmann::json data = convertConfig(configData_, managerPassword_);
  syslogger::Noticef("WSSCONN:GetConfiguration data %v", loggable(data));
  post(msg::NewResponse(req, MessageType::GetConfigurationResponse, data));
}

namespace {

bool validSettingName(const std::string& section, const std::string& key) {
  auto clean = [](const std::string& name, std::string_view banned) {
    return !name.empty() && name.find_first_of(banned) == std::string::npos;
  };
  return clean(section, std::string_view("/=\n\r\0", 5)) && clean(key, std::string_view("=\n\r\0", 4));
}

}  // namespace

// A section whose value is not an object cannot be applied: the whole
// request fails ("Invalid data: <section> is not an object"), as does data
// that is not an object at all; nothing is written then.  Absent data
// changes nothing (the configuration is still written and answered).  A
// section or key the router does not have yet is added (and reloads
// nothing).
void config::Set(const msg::DeviceMessage& req) {
  const auto shown = loggable(req.Data);
  syslogger::Infof("SetConfiguration received update %v", shown);
  syslogger::Noticef("WSSCONN:SetConfiguration received update %v", shown);
  // Handlers may read settings: they run once the lock is released.
  if (setLocked(req)) callHandlers();
}

// The configuration is written whole, so a setting a local user changed
// after it was read would be set back to the value read.  The store is read
// once the request's values are ready, just before the write, and again
// during and after it (writeKeepingLocalEdits): a setting changed by
// someone else keeps its new value, unless the request sets it, and is
// reported like any other local change.  Only the request's settings reload
// services; a local change is the local user's to apply.
bool config::setLocked(const msg::DeviceMessage& req) {
  std::unique_lock lk(rwMutex_);
  auto fail = [&](const std::string& text) {
    post(msg::NewError(req, MessageType::SetConfigurationResponse, message(text)));
    return false;
  };

  const nlohmann::json& data = req.Data.is_null() ? nlohmann::json::object() : req.Data;
  if (!data.is_object()) return fail("Invalid data: data is not an object");
  ConfigMap wanted;  // stored form
  for (const auto& [section, keys] : data.items()) {
    if (!keys.is_object()) return fail(utils::Sprintf("Invalid data: %s is not an object", section));
    for (const auto& [key, value] : keys.items()) {
      if (!value.is_string()) return fail(utils::Sprintf("Invalid data: %s is not a string", section + "/" + key));
      std::string v = value.get<std::string>();
      // Settings reach the configuration tool as "section/key=value" lines:
      // a name or value that would split or extend its line is refused, or
      // it could set other settings (the private ones among them).
      if (!validSettingName(section, key)) {
        return fail(utils::Sprintf("Invalid data: %q is not a valid setting name", section + "/" + key));
      }
      if (v.find_first_of("\n\r") != std::string::npos) {
        return fail(utils::Sprintf("Invalid data: %s contains a line break", section + "/" + key));
      }
      if (section == "web" && key == "pass") {
        auto stored = aesPassword(v);
        if (!stored) {
          syslogger::Errorf("Encryption error: failed to encrypt pasword: %v", stored.error());
          return fail("Encryption error: failed to encrypt pasword");
        }
        v = std::move(*stored);
      }
      wanted[section][key] = std::move(v);
    }
  }
  ChangedKeys requested;
  for (const auto& [section, keys] : wanted) {
    for (const auto& [key, unused] : keys) requested[section].insert(key);
  }

  // Read as late as possible: every change made before this read is kept.
  // A change during it may be missing from it (the public and private
  // settings are dumped one after the other): the watch's reads cover it.
  writeWatch_->Begin();
  auto before = config_->Read();
  writeWatch_->ReadDone();
  if (!before) {
    writeWatch_->End();
    return fail(utils::Sprintf("Failed to load config %v", before.error()));
  }
  ConfigMap next = *before;
  for (const auto& [section, keys] : wanted) {
    for (const auto& [key, value] : keys) next[section][key] = value;
  }
  ChangedKeys changes = changedKeys(configData_, next);
  for (auto it = changes.begin(); it != changes.end();) {
    std::erase_if(it->second, [&](const std::string& key) { return !contains(requested, it->first, key); });
    it = it->second.empty() ? changes.erase(it) : std::next(it);
  }
  syslogger::Noticef("WSSCONN:changes in set configuration is %v ", changes);
  syslogger::Noticef("WSSCONN:configData in set configuration is %v ", loggable(next));

  auto written = writeKeepingLocalEdits(*before, next, requested);
  const ConfigMap& now = written ? *written : next;
  // Whatever differs from the cache and was not asked for, and whatever the
  // store holds other than written, was changed by someone else.
  ChangedKeys local = withoutKeys(differingKeys(configData_, now), requested);
  for (const auto& [section, keys] : differingKeys(next, now)) local[section].insert(keys.begin(), keys.end());
  // The cache is what the store holds: the service's own write is not
  // reported back when the watch sees it.
  configData_ = now;
  const bool reported = !local.empty() && config_->IsCloudConnectEnabled();
  if (reported) reportLocalChange(sectionsOf(now, local));
  if (!written) {
    fail(written.error().message);
    return reported;
  }

  syslogger::Infof("Saved data for SetConfiguration request %s", req.RequestId);
  post(msg::NewPartial(req, MessageType::SetConfigurationResponse, message("Configuration saved")));

  auto reloaded = triggerReloads(changes, [&] {
    syslogger::Infof("Reboot issued for SetConfiguration request %s", req.RequestId);
    post(msg::NewNotify(req.DeviceId, MessageType::RebootNotify));
    post(msg::NewResponse(req, MessageType::SetConfigurationResponse, nullptr));
  });
  if (!reloaded) {
    fail(reloaded.error().message);
    return reported;
  }
  post(msg::NewResponse(req, MessageType::SetConfigurationResponse, nullptr));
  return reported;
}

utils::Expected<ConfigMap> config::writeKeepingLocalEdits(const ConfigMap& before, const ConfigMap& next,
                                                          const ChangedKeys& requested) {
  // The watch's reads were begun before `before` was read.
  auto writeAndReadBack = [this](const ConfigMap& target,
                                 std::vector<writeWatch::Read>* seen) -> utils::Expected<ConfigMap> {
    if (!seen) {
      writeWatch_->Begin();
      writeWatch_->ReadDone();
    }
    auto written = config_->Write(target);
    std::vector<writeWatch::Read> during = writeWatch_->End();
    if (seen) *seen = std::move(during);
    if (!written) return std::unexpected(written.error());
    auto after = config_->Read();
    if (!after) {
      // What the store holds is unknown: the watch's report reads it again.
      syslogger::Errorf("Failed to read config %v", after.error());
      std::monostate v;
      if (config_->IsCloudConnectEnabled()) {
        managedChange_->store(true);
        (void)updates_->TrySend(v);
      }
      return target;
    }
    return after;
  };

  std::vector<writeWatch::Read> seen;
  auto after = writeAndReadBack(next, &seen);
  if (!after) return after;
  // A setting that a read during the write showed changed by someone else,
  // and that the store now holds as written, was undone by the write.  A
  // read that ran beside the service's own may show a value older than
  // `before`: only one that differs from the cache too is taken for an edit.
  ConfigMap restored = *after;
  bool undone = false;
  for (const auto& [during, overlapped] : seen) {
    for (const auto& [section, keys] : withoutKeys(differingKeys(before, during), requested)) {
      for (const auto& key : keys) {
        const auto local = valueOf(during, section, key);
        const auto wrote = valueOf(next, section, key);
        if (local == wrote || valueOf(*after, section, key) != wrote) continue;
        if (overlapped && local == valueOf(configData_, section, key)) continue;
        putValue(restored, section, key, local);
        undone = true;
      }
    }
  }
  if (!undone) return after;
  // Written once more, with the undone edits back; a local user racing this
  // write too is reported by what the store then holds, not chased further.
  auto again = writeAndReadBack(restored, nullptr);
  if (!again) {
    syslogger::Errorf("Failed to restore local changes: %v", again.error());
    return after;
  }
  return again;
}

void config::reportLocalChange(const ConfigMap& changes) {
  syslogger::Infof("%d configuration changes detected", changes.size());
  syslogger::Noticef("%d configuration changes detected", changes.size());
  nlohmann::json data = convertConfig(changes, managerPassword_);
  post(msg::NewNotify(system_.GetSerialNumber(), MessageType::UpdateConfigurationNotify, data));
  syslogger::Notice("WSSCONN:UpdateConfigurationNotify ", "data ", loggable(data));
}

void config::sendConfigUpdate() {
  {
    std::unique_lock lk(rwMutex_);
    const bool managed = managedChange_->exchange(false) || config_->IsCloudConnectEnabled();
    auto fresh = config_->Read();
    if (!fresh) {
      syslogger::Errorf("Failed to read config %v", fresh.error());
      return;
    }
    if (!managed && valueOf(*fresh, "agent", "cloudmanaged") != "true") return;
    const ConfigMap changes = diff(configData_, *fresh);
    if (changes.empty()) {
      syslogger::Info("No changes detected in the configuration");
      return;
    }
    configData_ = std::move(*fresh);
    reportLocalChange(changes);
  }
  callHandlers();
}

}  // namespace cfg
