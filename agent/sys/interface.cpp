#include "sys/interface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <bit>
#include <memory>

#include "syslogger/syslogger.h"

namespace sys {
namespace {

std::string MacText(const sockaddr_ll* ll) {
  bool zero = true;
  for (int i = 0; i < ll->sll_halen; ++i) zero = zero && ll->sll_addr[i] == 0;
  if (zero) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < ll->sll_halen; ++i) {
    if (i > 0) s += ':';
    s += hex[ll->sll_addr[i] >> 4];
    s += hex[ll->sll_addr[i] & 0xF];
  }
  return s;
}

// An address's label is the interface name, or "name:alias" for an alias.
bool OfInterface(const char* label, const std::string& name) {
  const std::string_view l(label ? label : "");
  return l == name || (l.size() > name.size() && l.starts_with(name) && l[name.size()] == ':');
}

std::vector<std::string> Ipv4Addresses(const ifaddrs* list, const std::string& name) {
  std::vector<std::string> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || !OfInterface(a->ifa_name, name)) continue;
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    int prefix = 0;
    if (a->ifa_netmask != nullptr) {
      prefix = std::popcount(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr));
    }
    out.push_back(std::string(text) + "/" + std::to_string(prefix));
  }
  return out;
}

}  // namespace

utils::Expected<NetworkInterface> GetNetworkInterfaceByName(const std::string& name) {
  const auto noSuchInterface = [] { return utils::Fail("route ip+net: no such network interface"); };
  if (name.empty() || name.size() >= IF_NAMESIZE || ::if_nametoindex(name.c_str()) == 0) return noSuchInterface();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(utils::SysError("socket", name));
  ifreq req{};
  name.copy(req.ifr_name, IF_NAMESIZE - 1);
  const int rc = ::ioctl(fd, SIOCGIFFLAGS, &req);
  const int err = errno;
  ::close(fd);
  if (rc != 0) {
    if (err == ENODEV) return noSuchInterface();
    return std::unexpected(utils::SysError("ioctl", name, err));
  }
  NetworkInterface ifc;
  ifc.Name = name;
  const unsigned flags = static_cast<unsigned short>(req.ifr_flags);
  ifc.Up = flags & IFF_UP;
  ifc.Broadcast = flags & IFF_BROADCAST;
  ifc.Loopback = flags & IFF_LOOPBACK;
  ifc.Pointtopoint = flags & IFF_POINTOPOINT;
  ifc.Multicast = flags & IFF_MULTICAST;

  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    syslogger::Errorf("Unable to get IP Addresses for %v: %s", name, utils::SysError("route", "ip+net"));
    return ifc;
  }
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);
  for (const ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || name != a->ifa_name) continue;
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    ifc.MacAddress = MacText(reinterpret_cast<const sockaddr_ll*>(a->ifa_addr));
    break;
  }
  if (!name.starts_with("lo")) ifc.IpAddresses = Ipv4Addresses(raw, name);
  return ifc;
}

}  // namespace sys
