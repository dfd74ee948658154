// The data of the manager's terminal requests: the stream id (which goes
// into the stream's URL and must not change its query) and the window
// dimensions.
#include <string>

#include "fuzz/fuzz.h"
#include "msg/message.h"
#include "term/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = msg::DeviceMessage::FromJson(fuzz::Text(data, size));
  if (!m) return 0;
  for (const char* verb : {"Unable parse", "Failed to parse"}) {
    auto id = term::StreamId(m->Data, verb);
    if (!id) continue;
    const std::string url = term::StreamUrl("wss://mgr/streams", "SN", *id);
    const std::string query = url.substr(url.find('?') + 1);
    if (query.find_first_of("#& \r\n", query.find("streamId=")) != std::string::npos)
      fuzz::Fail("stream id changes the request: " + url);
  }
  for (const char* key : {"columns", "rows"}) (void)term::Dimension(m->Data, key);
  return 0;
}
