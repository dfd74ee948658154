#include "sys/route.h"

#include <re2/re2.h>

#include "sys/netTool.h"
#include "syslogger/syslogger.h"
#include "utils/record.h"

namespace sys {
namespace {

const RE2& RoutePattern() {
  static const RE2 re(
      R"((?is)^([0-9.]+).* ([0-9.]+).* ([0-9.]+).* ([UHGRDMAC!]+).* ([0-9.]+).* ([0-9.]+).* ([0-9.]+).* ([A-z]*\d).*)");
  return re;
}

}  // namespace

nlohmann::json RouteEntryData::ToJson() const {
  return utils::Record({{"name", Destination}, {"gateway", Gateway}, {"genmask", Genmask},     {"flags", Flags},
          {"metric", Metric},    {"references", References}, {"use", Use}, {"interface", Interface}});
}

std::string RouteEntryData::String() const {
  return utils::Sprintf("{%s %s %s %s %s %s %s %s}", Destination, Gateway, Genmask, Flags, Metric, References, Use,
                        Interface);
}

Routes ParseRouteTable(std::string_view output) {
  Routes routes;
  std::vector<std::string_view> lines;
  while (true) {
    const size_t nl = output.find('\n');
    lines.push_back(output.substr(0, nl));
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  if (lines.size() < 2) return routes;
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) {
      syslogger::Debug("Skip route parse for empty route entry");
      continue;
    }
    RouteEntryData r;
    if (!RE2::PartialMatch(line, RoutePattern(), &r.Destination, &r.Gateway, &r.Genmask, &r.Flags, &r.Metric,
                           &r.References, &r.Use, &r.Interface)) {
      syslogger::Warningf("Unable to parse route entry %s", line);
      continue;
    }
    syslogger::Debugf("Parsed route entry %v", r);
    routes[r.Destination] = std::move(r);
  }
  return routes;
}

Routes GetRoutes() {
  auto out = RunNetTool("route", {"-n"});
  if (!out) {
    syslogger::Errorf("Failed to parse route: %s", out.error());
    return {};
  }
  return ParseRouteTable(*out);
}

}  // namespace sys
