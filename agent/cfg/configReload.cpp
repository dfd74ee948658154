#include "cfg/configReload.h"

#include <sys/stat.h>

#include <cerrno>

#include "sys/executeCommand.h"
#include "syslogger/syslogger.h"
#include "utils/devpath.h"

namespace cfg {
namespace {

// How a rule names sections or keys.
struct Names {
  enum How { Any, Exact, Prefix } how = Any;
  std::vector<std::string> names;

  bool Matches(const std::string& s) const {
    if (how == Any) return true;
    for (const auto& n : names) {
      if (how == Exact ? s == n : s.starts_with(n)) return true;
    }
    return false;
  }
};

Names Any() { return {}; }
Names Is(std::vector<std::string> names) { return {Names::Exact, std::move(names)}; }
Names StartsWith(std::string prefix) { return {Names::Prefix, {std::move(prefix)}}; }

struct Rule {
  Names section;
  Names key;
  std::optional<ReloadKind> kind;  // nullopt: the setting needs no reload
};

using K = ReloadKind;

// Checked top to bottom; the first matching rule decides.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {Is({"ppp", "discserv"}), Any(), K::reloadByReboot},
      {Is({"module"}), StartsWith("log"), K::reloadSyslogd},
      {Is({"module"}), Is({"name", "description"}), std::nullopt},
      {Is({"module"}), Any(), K::reloadByReboot},
      {Is({"ddns"}), Any(), K::reloadDDNS},
      {Is({"ntp"}), Any(), K::reloadNTP},
      {Is({"system"}), Is({"ntpenable", "ntpmode", "ntpport", "ntpserver"}), K::reloadNTP},
      {Is({"system"}), Is({"mbenable", "mbport"}), K::reloadModbus},
      {Is({"system"}), Is({"eipenable"}), K::reloadEIP},
      {Is({"system"}), Any(), std::nullopt},
      {Is({"ovpn", "ovpnclient", "ovpnclientscr", "ovpnptpclt", "ovpnptpsrv", "ovpnptpsrvscr", "ovpnserver",
           "ovpnserverscr"}),
       Any(), K::reloadOpenVPN},
      {StartsWith("ovpnroutes"), Any(), K::reloadOpenVPN},
      {Is({"ipsec", "ipsecsetup", "ipsecconndef"}), Any(), K::reloadIPSec},
      {Is({"lan"}), Any(), K::reloadLAN},
      {Is({"wan", "sim"}), Any(), K::reloadWAN},
      {Is({"ssh"}), Any(), K::reloadSSH},
      {Is({"serial", "encap"}), Any(), K::reloadSerial},
      {Is({"web"}), Any(), K::reloadWeb},
      {Is({"firewall", "netfilter", "whitelist"}), Any(), K::reloadFirewall},
      {Is({"agent", "datalogger"}), Any(), K::reloadAgent},
      {Is({"gps"}), Is({"enabled"}), K::reloadAgent},
  };
  return table;
}

const std::map<ReloadKind, std::vector<std::string>>& commands() {
  static const std::map<ReloadKind, std::vector<std::string>> table = {
      {K::reloadByReboot, {"/sbin/reboot"}},
      {K::reloadDDNS, {"/etc/init.d/S79-inadyn-mt", "restart"}},
      {K::reloadNTP, {"/etc/init.d/S77-ntpd", "restart"}},
      {K::reloadOpenVPN, {"/vlmr/bin/openvpnd", "restart"}},
      {K::reloadIPSec, {"/vlmr/bin/oswanrc", "restart"}},
      {K::reloadLAN, {"/usr/bin/pkill", "-USR2", "ifmgr"}},
      {K::reloadWAN, {"/usr/bin/pkill", "-USR1", "ifmgr"}},
      {K::reloadSSH, {"/etc/init.d/S75-dropbear", "restart"}},
      {K::reloadSerial, {"/etc/init.d/S74-serencap", "restart"}},
      {K::reloadModbus, {"/etc/init.d/S81-tagrelay", "restart"}},
      {K::reloadWeb, {"/etc/init.d/S83-lighttpd", "restart"}},
      {K::reloadFirewall, {"/www/lighttpdocs/scripts/systemfunction.sh", "loadfirewall"}},
      {K::reloadAgent, {"/etc/init.d/S78-agent", "restart"}},
      {K::reloadEIP, {"/etc/init.d/S82-eip", "restart"}},
      {K::reloadSyslogd, {"/etc/init.d/S69-syslogd", "restart"}},
  };
  return table;
}

}  // namespace

std::optional<ReloadKind> configToReload(const std::string& section, const std::string& key) {
  syslogger::Noticef("Performing config reload for %s", section);
  for (const auto& rule : rules()) {
    if (rule.section.Matches(section) && rule.key.Matches(key)) return rule.kind;
  }
  return std::nullopt;
}

const std::vector<std::string>& reloadCommand(ReloadKind kind) { return commands().at(kind); }

utils::Status doReload(ReloadKind kind) {
  const auto& cmd = reloadCommand(kind);
  const std::string program = utils::DevicePath(cmd[0]);
  if (kind == K::reloadSSH) {
    struct stat st;
    if (::stat(program.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(utils::SysError("stat", program));
    }
  }
  auto out = sys::ExecuteCmd(program, std::vector<std::string>(cmd.begin() + 1, cmd.end()));
  if (!out) return std::unexpected(out.error());
  return {};
}

std::set<ReloadKind> reloadsFor(const ChangedKeys& changes) {
  std::set<ReloadKind> kinds;
  for (const auto& [section, keys] : changes) {
    for (const auto& key : keys) {
      if (auto kind = configToReload(section, key)) kinds.insert(*kind);
    }
  }
  return kinds;
}

utils::Status triggerReloads(const ChangedKeys& changes, const std::function<void()>& onReboot,
                             const std::function<utils::Status(ReloadKind)>& run) {
  const auto kinds = reloadsFor(changes);
  if (kinds.contains(K::reloadByReboot)) {
    if (onReboot) onReboot();
    return run(K::reloadByReboot);
  }
  for (ReloadKind kind : kinds) {
    if (auto r = run(kind); !r) return r;
  }
  return {};
}

}  // namespace cfg
