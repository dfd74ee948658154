// The agent info file, as another program may leave it.  The file the agent
// writes from a record reads back as that record.
#include <fstream>

#include "api/agentInfo.h"
#include "fuzz/agent_env.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::AgentEnv();
  {
    std::ofstream f(api::AgentInfoPath(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const api::AgentFileInfo r = api::ReadAgentInfo();
  if (!r.storeOnDevice()) return 0;
  const api::AgentFileInfo again = api::ReadAgentInfo();
  if (again.Connection != r.Connection || again.Activation != r.Activation ||
      again.RemoteCommands != r.RemoteCommands || again.TunnelState != r.TunnelState)
    fuzz::Fail("stored agent info reads back different");
  (void)r.Compact();
  return 0;
}
