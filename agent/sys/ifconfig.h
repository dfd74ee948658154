#pragma once
// The interface table, as the system's ifconfig prints it.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sys {

struct InterfaceData {
  std::string Name;
  bool Up = false;
  std::string MacAddress;
  std::string IpAddress;
  std::string Netmask;
  std::int64_t RxPackets = 0;
  std::int64_t RxErrors = 0;
  std::int64_t TxPackets = 0;
  std::int64_t TxErrors = 0;
  std::int64_t RxBytes = 0;
  std::int64_t TxBytes = 0;

  // {"name":..,"up":..,"macAddress":..,...}, as the statistics carry it.
  nlohmann::json ToJson() const;
  // "{eth0 true 00:1B:.. 192.168.1.1 255.255.255.0 1 0 2 0 3 4}".
  std::string String() const;
  bool operator==(const InterfaceData&) const = default;
};

using Interfaces = std::map<std::string, InterfaceData>;

// Parses ifconfig's output in the classic net-tools format, one block per
// interface.  Loopback blocks are skipped; blocks without a hardware or
// IPv4 address are skipped with a warning.
Interfaces ParseIfconfig(std::string_view output);

// Runs ifconfig and parses it; empty when the tool cannot be run.
Interfaces GetInterfaces();

}  // namespace sys
