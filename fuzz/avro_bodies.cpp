// One body of each stream schema as it comes off the file and terminal
// streams: the first byte chooses the schema, the rest is one datum of it.
// Whatever decodes re-encodes stably, and its fields read without harm.
#include <iterator>
#include <string>

#include "avro/message.h"
#include "fuzz/avro_env.h"
#include "fuzz/fuzz.h"

namespace {

const char* const kSchemas[] = {
    "com.tessaly.avro.Message",
    "com.velmora.avro.GetFile",
    "com.velmora.avro.GetFileResponse",
    "com.velmora.avro.TerminalData",
    "com.velmora.avro.TerminalSessionStoppedNotification",
    "com.velmora.avro.DataLoggerNotify",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::AvroEnv();
  if (size == 0) return 0;
  const char* name = kSchemas[data[0] % std::size(kSchemas)];
  avro::Codec* codec = avro::FindCodec(name);
  if (!codec) fuzz::Fail(std::string("no codec for ") + name);
  auto r = avro::Record::Decode(*codec, fuzz::Text(data + 1, size - 1));
  if (!r) return 0;
  fuzz::CheckStable(*r, *codec);
  avro::RecordReader reader(*r);
  for (const char* f : {"streamId", "path", "error", "serialNumber"}) (void)reader.GetString(f);
  (void)reader.GetEnumValue("target");
  (void)reader.GetByteArray("filePart");
  (void)r->String();
  return 0;
}
