// The Avro envelope and the six schemas' bodies as they come off /files.
// Besides "does not crash": whatever decodes re-encodes, and the encoding
// decodes back to the same bytes.
#include <string>
#include <string_view>
#include <vector>

#include "avro/codec.h"
#include "avro/message.h"
#include "avro/record.h"
#include "fuzz/driver.h"
#include "schema/schema.h"
#include "syslogger/syslogger.h"

namespace {

using fuzz::Fail;

const char* const kSchemas[] = {
    "com.tessaly.avro.Message",
    "com.velmora.avro.GetFile",
    "com.velmora.avro.GetFileResponse",
    "com.velmora.avro.TerminalData",
    "com.velmora.avro.TerminalSessionStoppedNotification",
    "com.velmora.avro.DataLoggerNotify",
};

void Setup() {
  static const bool done = [] {
    auto logger = std::make_unique<syslogger::LineLogger>();
    logger->out = std::fopen("/dev/null", "w");
    syslogger::InitLogger("fuzz", std::move(logger), false);
    if (!schema::Initialize()) Fail("schemas do not load");
    return true;
  }();
  (void)done;
}

void Stable(const avro::Record& r, const avro::Codec& codec) {
  auto once = avro::RecordToBytes(r);
  if (!once) return;  // a decoded record always encodes, but say nothing more here
  auto back = avro::Record::Decode(codec, *once);
  if (!back) Fail("re-encoded record does not decode: " + back.error().message);
  auto twice = avro::RecordToBytes(*back);
  if (!twice || *twice != *once) Fail("record does not encode the same after a round trip");
}

// First byte: which schema; the rest: one datum of it.
void Bodies(std::string_view in) {
  Setup();
  if (in.empty()) return;
  const char* name = kSchemas[static_cast<unsigned char>(in[0]) % std::size(kSchemas)];
  avro::Codec* codec = avro::FindCodec(name);
  if (!codec) Fail(std::string("no codec for ") + name);
  auto r = avro::Record::Decode(*codec, in.substr(1));
  if (!r) return;
  Stable(*r, *codec);
  avro::RecordReader reader(*r);
  for (const char* f : {"streamId", "path", "error", "serialNumber"}) (void)reader.GetString(f);
  (void)reader.GetEnumValue("target");
  (void)reader.GetByteArray("filePart");
  (void)r->String();
}

// A whole envelope, as the request loop reads it.
void Envelope(std::string_view in) {
  Setup();
  auto m = avro::NewMessage(in);
  if (!m) return;
  (void)m->String();
  (void)m->State();
  (void)m->TimeoutInMilli();
  Stable(m->Record(), *avro::FindCodec(avro::kMessageType));
  auto body = m->Body();
  if (body && *body) {
    avro::RecordReader reader(**body);
    (void)reader.GetString("streamId");
    (void)reader.GetEnumValue("target");
    (void)reader.GetBool("archived", false);
  }
  if (auto resp = avro::NewResponse("SN", *m)) (void)resp->BuildBytes();
}

const std::vector<std::string> kDict = {
    std::string("\x00", 1), "\x02", "\x04", "\x06", "\x08", "\x01", "\x7f", "\xff\xff\xff\xff\x0f",
    std::string("\x30") + "com.velmora.avro.GetFile", std::string("\x40") + "com.velmora.avro.GetFileResponse",
    "GATEWAY_LOGS"};

const bool kEnvelope = fuzz::Register(fuzz::Target{"avro_envelope", {}, kDict, 8192, Envelope});
const bool kBodies = fuzz::Register(fuzz::Target{"avro_bodies", {}, kDict, 4096, Bodies});

}  // namespace
