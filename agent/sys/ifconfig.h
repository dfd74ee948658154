#pragma once
// The interface table, as the system's ifconfig prints it.
#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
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

// The fields of one interface block: the whole match, then name, hardware
// address, IPv4 address, mask, RX packets, RX errors, TX packets, TX
// errors, RX bytes, TX bytes.  What the classic pattern
//   (?ims)^([A-z]*\d).* HWaddr\s+([A-z0-9:]*).*inet addr:([0-9.]+).* Mask:([0-9.]+)
//   .* RX packets:([0-9.]+).*errors:([0-9.]+).* TX packets:([0-9.]+).*errors:([0-9.]+)
//   .* RX bytes:([0-9.]+) .* TX bytes:([0-9.]+)
// finds in ASCII text, greedy groups included, without keeping a regular
// expression's automaton in memory for the life of the program.
using InterfaceFields = std::array<std::string_view, 11>;
std::optional<InterfaceFields> MatchInterfaceBlock(std::string_view block);

// Runs ifconfig and parses it; empty when the tool cannot be run.
Interfaces GetInterfaces();

}  // namespace sys
