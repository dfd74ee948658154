// Routing-netlink datagrams as the link monitor receives them: split into
// messages, each checked for a link change.  The messages never reach past
// the datagram.
#include "fuzz/agent_env.h"
#include "fuzz/fuzz.h"
#include "sys/interfaceState_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::AgentEnv();
  auto messages = sys::ParseNetlinkMessages(fuzz::Text(data, size));
  if (!messages) return 0;
  std::size_t total = 0;
  for (const auto& m : *messages) {
    total += 16 + m.Data.size();
    (void)sys::checkMessage(m, [] {});
  }
  if (total > size) fuzz::Fail("messages longer than their datagram");
  return 0;
}
