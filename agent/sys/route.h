#pragma once
// The IPv4 routing table, as "route -n" prints it.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sys {

struct RouteEntryData {
  std::string Destination;
  std::string Gateway;
  std::string Genmask;
  std::string Flags;
  std::string Metric;
  std::string References;
  std::string Use;
  std::string Interface;

  // The destination goes out under the key "name".
  nlohmann::json ToJson() const;
  std::string String() const;
  bool operator==(const RouteEntryData&) const = default;
};

// Destination -> route; a later line with the same destination replaces an
// earlier one.
using Routes = std::map<std::string, RouteEntryData>;

// Parses "route -n" output: the title and column header lines are dropped,
// unparsable lines are skipped with a warning.
Routes ParseRouteTable(std::string_view output);

// Runs "route -n" and parses it; empty when the tool cannot be run.
Routes GetRoutes();

}  // namespace sys
