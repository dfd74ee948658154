#pragma once
// One network interface as the operating system lists it.
#include <string>
#include <vector>

#include "utils/error.h"

namespace sys {

struct NetworkInterface {
  std::string Name;
  std::string MacAddress;                // "aa:bb:cc:dd:ee:ff", empty when it has none
  std::vector<std::string> IpAddresses;  // IPv4 with prefix length, "192.168.0.1/24"
  bool Up = false;
  bool Broadcast = false;
  bool Loopback = false;
  bool Pointtopoint = false;
  bool Multicast = false;
};

// Looks `name` up in the system's interface list.  An unknown name fails
// with "route ip+net: no such network interface".  Interfaces whose name
// begins with "lo" list no addresses.
utils::Expected<NetworkInterface> GetNetworkInterfaceByName(const std::string& name);

}  // namespace sys
