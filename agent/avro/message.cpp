#include "avro/message.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "avro/codec.h"
#include "msg/message.h"
#include "syslogger/syslogger.h"
#include "utils/format.h"

namespace avro {
namespace {

constexpr std::pair<SequenceState, std::string_view> kStateNames[] = {
    {SequenceState::NONE, "NONE"},
    {SequenceState::COMPLETED_SUCCESS, "COMPLETED_SUCCESS"},
    {SequenceState::COMPLETED_FAILED, "COMPLETED_FAILED"},
    {SequenceState::PARTIAL, "PARTIAL"},
};

}  // namespace

std::string_view String(SequenceState s) {
  for (auto [v, n] : kStateNames)
    if (v == s) return n;
  return "";
}

SequenceState SequenceStateFromString(std::string_view name) {
  for (auto [v, n] : kStateNames)
    if (n == name) return v;
  return SequenceState::NONE;
}

std::string ToJson(SequenceState s) { return "\"" + std::string(String(s)) + "\""; }

utils::Expected<SequenceState> SequenceStateFromJson(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_string()) return std::unexpected(msg::NotStringError(json));
  return SequenceStateFromString(j.get<std::string>());
}

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's random source failing is no reason to send no answer.
    for (auto& x : b) x = static_cast<unsigned char>(std::rand());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

void AppendLong(std::string& out, int64_t v) {
  uint64_t z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  while (z >= 0x80) {
    out += static_cast<char>((z & 0x7f) | 0x80);
    z >>= 7;
  }
  out += static_cast<char>(z);
}

void AppendBytes(std::string& out, std::string_view bytes) {
  AppendLong(out, static_cast<int64_t>(bytes.size()));
  out.append(bytes);
}

PartialFrames::PartialFrames(std::string_view sequenceId, std::string_view source, std::string_view typeName) {
  // The envelope's fields in schema order; a union's branch is its index
  // (null 0, the value 1), the state the index of PARTIAL among the symbols.
  AppendBytes(head_, sequenceId);
  AppendLong(head_, 1);  // sequenceState PARTIAL
  AppendLong(head_, 1);  // source
  AppendBytes(head_, source);
  AppendLong(head_, 0);  // destination
  AppendLong(head_, 0);  // timeoutInMilli
  AppendLong(head_, 0);  // errorCode
  AppendLong(head_, 0);  // errorDescription
  AppendLong(head_, 1);  // type
  AppendBytes(head_, typeName);
  AppendLong(head_, 1);  // body, its length next
}

std::string PartialFrames::Begin(size_t bodySize) const {
  std::string out;
  out.reserve(head_.size() + 10 + bodySize);
  out.append(head_);
  AppendLong(out, static_cast<int64_t>(bodySize));
  return out;
}

// ----------------------------------------------------------------- Message

utils::Expected<Message> NewMessage(std::string_view bytes) {
  Codec* codec = FindCodec(kMessageType);
  if (!codec) return utils::Fail(utils::Sprintf("Unknown type %s: ", kMessageType));
  auto r = avro::Record::Decode(*codec, bytes);
  if (!r) return std::unexpected(r.error());
  return Message(*r);
}

std::string Message::Text(const char* field, const char* failure) const {
  auto v = record_.Get(field);
  if (!v) {
    syslogger::Printf(failure, record_, v.error());
    return "";
  }
  auto* s = v->If<std::string>();
  return s ? *s : "";
}

std::string Message::SequenceId() const {
  return Text("sequenceId", "ERROR: Failed to extract sequenceId from %v: err: %v");
}
std::string Message::Source() const { return Text("source", "ERROR: Failed to extract source from %v: err: %v"); }
std::string Message::Destination() const {
  return Text("destination", "ERROR: Failed to extract destination from %v: err: %v");
}
std::string Message::ErrorCode() const {
  return Text("errorCode", "ERROR: Failed to extract errorCode from %v: err: %v");
}
std::string Message::ErrorDesc() const {
  return Text("errorDescription", "ERROR: Failed to extract errorDescription from %v: err %v");
}
std::string Message::Type() const { return Text("type", "ERROR: Failed to extract type from %v: err %v"); }

SequenceState Message::State() const {
  return SequenceStateFromString(Text("sequenceState", "ERROR: Failed to extract sequenceState from %v: err: %v"));
}

int64_t Message::TimeoutInMilli() const {
  auto v = record_.Get("timeoutInMilli");
  if (!v) {
    syslogger::Printf("ERROR: Failed to extract timeoutInMilli from %v: err %v", record_, v.error());
    return 0;
  }
  auto* i = v->If<int64_t>();
  return i ? *i : 0;
}

utils::Expected<std::optional<avro::Record>> Message::Body() const {
  if (!record_.Has("body")) return utils::Fail(utils::Sprintf("Failed to extract message body %v", record_));
  auto v = record_.Get("body");
  const Bytes* body = v ? v->If<Bytes>() : nullptr;
  if (!body) return std::optional<avro::Record>();
  std::string type = Type();
  Codec* codec = FindCodec(type);
  if (!codec) return utils::Fail(utils::Sprintf("Unknown type %s: ", type));
  auto r = avro::Record::Decode(*codec, body->data);
  if (!r) return std::unexpected(r.error());
  return std::optional<avro::Record>(*r);
}

utils::Expected<std::string> Message::ToBytes() const { return RecordToBytes(record_); }

std::string Message::String() const {
  std::string s = "{";
  s += "sequenceId: " + SequenceId() + ", ";
  s += "sequenceState: " + std::string(avro::String(State())) + ", ";
  for (auto [label, value] : {std::pair<const char*, std::string>{"destination: ", Destination()},
                              {"source: ", Source()},
                              {"type: ", Type()}})
    if (!value.empty()) s += label + value + ", ";
  if (auto v = record_.Get("body"); v) {
    if (auto* b = v->If<Bytes>()) s += "body: [\"" + std::to_string(b->data.size()) + " bytes\"]";
  }
  for (auto [label, value] :
       {std::pair<const char*, std::string>{"errorCode: ", ErrorCode()}, {"errorDesc: ", ErrorDesc()}})
    if (!value.empty()) s += label + value + ", ";
  return s + "}";
}

// ---------------------------------------------------------- MessageBuilder

std::optional<MessageBuilder> NewMessageBuilder() {
  Codec* codec = FindCodec(kMessageType);
  if (!codec) {
    syslogger::Printf("ERROR - No Codec for: %v", kMessageType);
    return std::nullopt;
  }
  MessageBuilder b;
  auto r = avro::Record::New(*codec);
  if (!r) {
    syslogger::Printf("Unable to create Message: %v", r.error());
    b.errorList_.push_back(r.error());
    return b;
  }
  b.record_ = *r;
  b.SetField("sequenceState", "NONE");
  return b;
}

std::optional<MessageBuilder> NewResponse(const std::string& source, const Message& request) {
  auto b = NewMessageBuilder();
  if (b) b->Completed().SetSource(source).Destination(request.Source()).SequenceID(request.SequenceId());
  return b;
}

MessageBuilder& MessageBuilder::Body(const avro::Record& record) {
  std::string name = record.FullName();
  Codec* codec = FindCodec(name);
  if (!codec) {
    errorList_.emplace_back(utils::Sprintf("Unable to find Codec for %s", name));
    return *this;
  }
  auto bytes = codec->Encode(record.Raw());
  if (!bytes) {
    syslogger::Printf("Failed to encode body record %s: %v", name, bytes.error());
    errorList_.push_back(bytes.error());
  }
  SetField("type", name);
  SetField("body", Bytes{bytes ? std::move(*bytes) : std::string()});
  return *this;
}

MessageBuilder& MessageBuilder::BodyFrom(const std::string& typeName, const Hash& values) {
  auto r = NewRecordBuilder(typeName).SetAll(values).Build();
  if (!r) errorList_.push_back(r.error());
  else Body(*r);
  return *this;
}

utils::Expected<Message> MessageBuilder::Build() {
  if (!errorList_.empty())
    return utils::Fail(utils::Sprintf("Errors in building message: %v", ErrorListText(errorList_)));
  if (!record_.Get("sequenceId")) SetField("sequenceId", NewUUID());
  return Message(record_);
}

utils::Expected<std::string> MessageBuilder::BuildBytes() {
  auto m = Build();
  if (!m) return std::unexpected(m.error());
  return m->ToBytes();
}

MessageBuilder& MessageBuilder::Completed() {
  SetField("sequenceState", "COMPLETED_SUCCESS");
  return *this;
}

MessageBuilder& MessageBuilder::Partial() {
  SetField("sequenceState", "PARTIAL");
  return *this;
}

MessageBuilder& MessageBuilder::Failed(const std::string& code, const std::string& description) {
  SetField("sequenceState", "COMPLETED_FAILED");
  if (!code.empty()) SetField("errorCode", code);
  if (!description.empty()) SetField("errorDescription", description);
  return *this;
}

MessageBuilder& MessageBuilder::Destination(const std::string& d) {
  SetField("destination", d);
  return *this;
}

MessageBuilder& MessageBuilder::SequenceID(const std::string& id) {
  SetField("sequenceId", id);
  return *this;
}

MessageBuilder& MessageBuilder::SetSource(const std::string& s) {
  SetField("source", s);
  return *this;
}

MessageBuilder& MessageBuilder::TimeoutInMilli(int64_t ms) {
  SetField("timeoutInMilli", ms);
  return *this;
}

}  // namespace avro
