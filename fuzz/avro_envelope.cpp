// A whole Avro envelope as the file stream's request loop reads it: its
// fields, its body and the response built to it.  Whatever decodes
// re-encodes stably.
#include "avro/message.h"
#include "fuzz/avro_env.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::AvroEnv();
  auto m = avro::NewMessage(fuzz::Text(data, size));
  if (!m) return 0;
  (void)m->String();
  (void)m->State();
  (void)m->TimeoutInMilli();
  fuzz::CheckStable(m->Record(), *avro::FindCodec(avro::kMessageType));
  auto body = m->Body();
  if (body && *body) {
    avro::RecordReader reader(**body);
    (void)reader.GetString("streamId");
    (void)reader.GetEnumValue("target");
    (void)reader.GetBool("archived", false);
  }
  if (auto resp = avro::NewResponse("SN", *m)) (void)resp->BuildBytes();
  return 0;
}
