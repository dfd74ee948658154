#include "api/agentInfo.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "syslogger/syslogger.h"
#include "utils/devpath.h"
#include "utils/readfile.h"
#include "msg/json.h"

namespace api {
namespace {

std::mutex infoLock;

struct Field {
  const char* key;
  Section AgentFileInfo::*member;
};
constexpr Field kFields[] = {{"Connection", &AgentFileInfo::Connection},
                             {"Activation", &AgentFileInfo::Activation},
                             {"RemoteCommands", &AgentFileInfo::RemoteCommands},
                             {"TunnelState", &AgentFileInfo::TunnelState}};

std::string Quoted(std::string_view s) {
  std::string out;
  msg::AppendJsonString(out, s);
  return out;
}

std::string Render(const AgentFileInfo& r, bool indent) {
  const char* nl = indent ? "\n" : "";
  std::string out = "{";
  bool firstSection = true;
  for (const auto& f : kFields) {
    if (!firstSection) out += ",";
    firstSection = false;
    out += nl;
    if (indent) out += "  ";
    out += Quoted(f.key) + (indent ? ": " : ":");
    const Section& s = r.*f.member;
    if (!s) {
      out += "null";
      continue;
    }
    if (s->empty()) {
      out += "{}";
      continue;
    }
    out += "{";
    bool first = true;
    for (const auto& [k, v] : *s) {
      if (!first) out += ",";
      first = false;
      out += nl;
      if (indent) out += "    ";
      out += Quoted(k) + (indent ? ": " : ":") + Quoted(v);
    }
    out += nl;
    if (indent) out += "  ";
    out += "}";
  }
  out += nl;
  out += "}";
  return out;
}

utils::Status Parse(const std::string& text, AgentFileInfo& r) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return utils::Fail(e.what());
  }
  if (!doc.is_object()) return utils::Fail("json: cannot unmarshal " + std::string(doc.type_name()) + " into AgentFileInfo");
  utils::Status result;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    for (const auto& f : kFields) {
      if (strcasecmp(it.key().c_str(), f.key) != 0) continue;
      Section& s = r.*f.member;
      const auto& v = it.value();
      if (v.is_null()) continue;
      if (!v.is_object()) {
        result = utils::Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + f.key);
        continue;
      }
      if (!s) s.emplace();
      for (auto e = v.begin(); e != v.end(); ++e) {
        if (e.value().is_string()) (*s)[e.key()] = e.value().get<std::string>();
        else result = utils::Fail("json: cannot unmarshal " + std::string(e.value().type_name()) + " into string");
      }
    }
  }
  return result;
}

utils::Status Update(Section AgentFileInfo::*member, const Entries& entries) {
  std::lock_guard lk(infoLock);
  AgentFileInfo r;
  (void)r.getActivationDetails();
  Section& s = r.*member;
  if (!s) s.emplace();
  for (const auto& [k, v] : entries) (*s)[k] = v;
  return r.storeOnDevice();
}

}  // namespace

const Entries& defaultConnectionInfo() {
  static const Entries e = {{"state", "disabled"}};
  return e;
}
const Entries& defaultActivationInfo() {
  static const Entries e = {{"key", ""}, {"status", "NOT_ACTIVATED"}};
  return e;
}
const Entries& defaultRemoteCommandsInfo() {
  static const Entries e = {{"roCommandsEnabled", "false"}, {"rwCommandsEnabled", "false"}};
  return e;
}
const Entries& defaultTunnelInfo() {
  static const Entries e = {{"tunnelAdminState", "enabled"}, {"tunnelOpState", "down"}, {"connectionName", ""}};
  return e;
}

std::string AgentInfoPath() { return utils::DevicePath("/vlmr/bin/agentInfo.json"); }

std::string AgentFileInfo::Indented() const { return Render(*this, true); }
std::string AgentFileInfo::Compact() const { return Render(*this, false); }

utils::Status AgentFileInfo::getActivationDetails() {
  auto text = utils::ReadWholeFile(AgentInfoPath());
  if (!text) {
    syslogger::Error("Failed to read config file", text.error());
    return std::unexpected(text.error());
  }
  if (auto r = Parse(*text, *this); !r) {
    syslogger::Error("Failed to unmarshal from file ", r.error());
    return r;
  }
  return {};
}

utils::Status AgentFileInfo::storeOnDevice() const {
  std::string text = Indented();
  // The activation key is a secret: the log shows the record with it masked.
  AgentFileInfo shown = *this;
  if (shown.Activation && shown.Activation->count("key") && !shown.Activation->at("key").empty())
    (*shown.Activation)["key"] = "******";
  syslogger::Debug("Saving activation info to yaml file ", shown.Indented());
  // Written beside the file and renamed over it, so other software reading
  // the file never sees it half-written.
  std::string path = AgentInfoPath();
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    utils::Error err = utils::SysError("open", path);
    syslogger::Error("Failed to create the file:", err);
    return std::unexpected(err);
  }
  ::fchmod(fd, 0666);  // the file is shared with other software, whatever the umask
  ssize_t n = ::write(fd, text.data(), text.size());
  int werr = errno;
  bool synced = n == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(tmp.c_str(), path.c_str()) != 0) {
    utils::Error err = utils::SysError("write", path, n < 0 ? werr : (errno ? errno : EIO));
    ::unlink(tmp.c_str());
    syslogger::Error("Failed to write to file:", err);
    return std::unexpected(err);
  }
  syslogger::Debug("Saved activation info into the file");
  return {};
}

void ApiInit() {
  std::lock_guard lk(infoLock);
  std::string path = AgentInfoPath();
  AgentFileInfo r;
  if (::access(path.c_str(), F_OK) != 0) {
    syslogger::Infof("File:%v doesn't exist creating file by adding default values", path);
    r = AgentFileInfo{defaultConnectionInfo(), defaultActivationInfo(), defaultRemoteCommandsInfo(), defaultTunnelInfo()};
  } else {
    (void)r.getActivationDetails();
    if (!r.RemoteCommands || r.RemoteCommands->empty()) r.RemoteCommands = defaultRemoteCommandsInfo();
    if (r.TunnelState && !r.TunnelState->empty()) {
      (*r.TunnelState)["tunnelOpState"] = "down";
      (*r.TunnelState)["connectionName"] = "";
    } else {
      r.TunnelState = defaultTunnelInfo();
    }
  }
  (void)r.storeOnDevice();
}

void UpdateConnectionInfo(const Entries& entries) { (void)Update(&AgentFileInfo::Connection, entries); }
utils::Status UpdateActivationInfo(const Entries& entries) { return Update(&AgentFileInfo::Activation, entries); }
void UpdateTunnelInfo(const Entries& entries) {
  syslogger::Debugf("Updating Tunnel Info %v", entries);
  (void)Update(&AgentFileInfo::TunnelState, entries);
}

AgentFileInfo ReadAgentInfo() {
  std::lock_guard lk(infoLock);
  AgentFileInfo r;
  (void)r.getActivationDetails();
  return r;
}

}  // namespace api
