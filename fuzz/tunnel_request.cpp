// The manager's OpenTunnel request data, and the tunnel state file (which
// another program may leave behind).  A state that reads back is written
// and read again unchanged.
#include <string>

#include "cfg/tunnelHandlers.h"
#include "fuzz/fuzz.h"
#include "msg/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  if (auto m = msg::DeviceMessage::FromJson(text)) {
    if (auto r = cfg::parseOpenTunnel(m->Data)) {
      if (r->commands.empty()) fuzz::Fail("a tunnel request without commands");
      if (r->name != m->Data["ConnectionName"].get<std::string>()) fuzz::Fail("connection name changed");
    }
  }
  auto state = cfg::decodeState(text);
  if (!state) return 0;
  const std::string written = cfg::stateJson(*state);
  auto again = cfg::decodeState(written);
  if (!again) fuzz::Fail("written state does not read back: " + again.error().message + " " + written);
  if (*again != *state) fuzz::Fail("written state reads back different: " + written);
  return 0;
}
