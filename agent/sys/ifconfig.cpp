#include "sys/ifconfig.h"

#include <re2/re2.h>

#include <array>
#include <charconv>

#include "sys/netTool.h"
#include "syslogger/syslogger.h"
#include "utils/record.h"

namespace sys {
namespace {

const RE2& InterfacePattern() {
  static const RE2 re(
      R"((?ims)^([A-z]*\d).* HWaddr\s+([A-z0-9:]*).*inet addr:([0-9.]+).* Mask:([0-9.]+).* RX packets:([0-9.]+).*errors:([0-9.]+).* TX packets:([0-9.]+).*errors:([0-9.]+).* RX bytes:([0-9.]+) .* TX bytes:([0-9.]+))");
  return re;
}

std::int64_t Counter(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::string_view FirstWord(std::string_view block) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto b = block.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  block.remove_prefix(b);
  return block.substr(0, block.find_first_of(space));
}

}  // namespace

nlohmann::json InterfaceData::ToJson() const {
  return utils::Record({{"name", Name},           {"up", Up},
          {"macAddress", MacAddress}, {"ipAddress", IpAddress},
          {"netmask", Netmask},     {"rxPackets", RxPackets},
          {"rxErrors", RxErrors},   {"txPackets", TxPackets},
          {"txErrors", TxErrors},   {"rxBytes", RxBytes},
          {"txBytes", TxBytes}});
}

std::string InterfaceData::String() const {
  return utils::Sprintf("{%s %v %s %s %s %d %d %d %d %d %d}", Name, Up, MacAddress, IpAddress, Netmask, RxPackets,
                        RxErrors, TxPackets, TxErrors, RxBytes, TxBytes);
}

Interfaces ParseIfconfig(std::string_view output) {
  Interfaces result;
  const RE2& re = InterfacePattern();
  // One block at a time: over the whole text the greedy ".*" would take
  // groups from a later interface.
  while (true) {
    const size_t cut = output.find("\n\n");
    const std::string_view block = output.substr(0, cut);
    if (FirstWord(block).empty() || block.find("LOOPBACK") != std::string_view::npos) {
      syslogger::Debugf("Skipping interface %s", FirstWord(block));
    } else {
      std::array<re2::StringPiece, 11> g;
      if (re.Match(block, 0, block.size(), RE2::UNANCHORED, g.data(), static_cast<int>(g.size()))) {
        InterfaceData d;
        d.Name = std::string(g[1]);
        d.Up = g[0].find("RUNNING") != re2::StringPiece::npos;
        d.MacAddress = std::string(g[2]);
        d.IpAddress = std::string(g[3]);
        d.Netmask = std::string(g[4]);
        d.RxPackets = Counter(g[5]);
        d.RxErrors = Counter(g[6]);
        d.TxPackets = Counter(g[7]);
        d.TxErrors = Counter(g[8]);
        d.RxBytes = Counter(g[9]);
        d.TxBytes = Counter(g[10]);
        syslogger::Debugf("Parsed interface %v", d);
        result[d.Name] = std::move(d);
      } else {
        syslogger::Warningf("Unable to parse Interface %s", FirstWord(block));
      }
    }
    if (cut == std::string_view::npos) break;
    output.remove_prefix(cut + 2);
  }
  return result;
}

Interfaces GetInterfaces() {
  auto out = RunNetTool("ifconfig", {});
  if (!out) {
    syslogger::Errorf("Failed to parse ifconfig: %s", out.error());
    return {};
  }
  return ParseIfconfig(*out);
}

}  // namespace sys
