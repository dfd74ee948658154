// The manager's messages as the session's read loop takes them: the JSON
// reader and writer, the message decoder and its logged forms.  What the
// agent writes back must read as the same message.
#include "conn/conn.h"
#include "fuzz/fuzz.h"
#include "msg/json.h"
#include "msg/message.h"

namespace {

bool SameMessage(const msg::DeviceMessage& a, const msg::DeviceMessage& b) {
  return a.RequestId == b.RequestId && a.DeviceId == b.DeviceId && a.Type == b.Type && a.Class == b.Class &&
         a.State == b.State && a.Partial == b.Partial && a.Data == b.Data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  if (auto v = msg::ReadJson(text)) (void)msg::WriteJson(*v);
  // The fields read before a failure are logged in their plain text form.
  msg::DeviceMessage partial;
  auto m = msg::DeviceMessage::FromJson(text, partial);
  if (!m) {
    (void)partial.TextForm();
    return 0;
  }
  (void)m->TextForm();
  (void)conn::LoggableJson(*m);
  const std::string wire = m->ToJson();
  auto again = msg::DeviceMessage::FromJson(wire);
  if (!again) fuzz::Fail("written message does not read back: " + again.error().message + " " + wire);
  if (!SameMessage(*m, *again)) fuzz::Fail("written message reads back different: " + wire);
  return 0;
}
