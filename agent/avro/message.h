#pragma once
// The envelope com.tessaly.avro.Message: reading one (Message, NewMessage)
// and building one (MessageBuilder, NewResponse).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "avro/record.h"
#include "utils/error.h"

namespace avro {

inline constexpr const char* kMessageType = "com.tessaly.avro.Message";

// In-memory numbering; only the symbol crosses into a record.
enum class SequenceState : int {
  NONE = 0,
  COMPLETED_SUCCESS = 1,
  COMPLETED_FAILED = 2,
  PARTIAL = 3,
};

// The symbol ("" for a value without one).
std::string_view String(SequenceState s);
// An unknown name gives NONE.
SequenceState SequenceStateFromString(std::string_view name);
// The symbol in double quotes.
std::string ToJson(SequenceState s);
// Fails with "type should be a string; got %v" (the raw bytes) for anything
// but a JSON string.
utils::Expected<SequenceState> SequenceStateFromJson(std::string_view json);

class Message {
 public:
  Message() = default;
  explicit Message(avro::Record envelope) : record_(std::move(envelope)) {}

  // The decoded body record; none (and no error) when `body` is null.
  utils::Expected<std::optional<avro::Record>> Body() const;
  std::string Destination() const;
  std::string ErrorCode() const;
  std::string ErrorDesc() const;
  bool IsPartial() const { return State() == SequenceState::PARTIAL; }
  const avro::Record& Record() const { return record_; }
  std::string SequenceId() const;
  std::string Source() const;
  SequenceState State() const;
  // A one-line text for logs.
  std::string String() const;
  int64_t TimeoutInMilli() const;
  utils::Expected<std::string> ToBytes() const;
  std::string Type() const;

 private:
  // The field's text, or empty (logged as `failure` when the field is
  // missing).
  std::string Text(const char* field, const char* failure) const;

  avro::Record record_;
};

// Decodes one envelope datum; bytes after it are ignored.
utils::Expected<Message> NewMessage(std::string_view bytes);

class MessageBuilder {
 public:
  MessageBuilder& Body(const avro::Record& record);
  MessageBuilder& BodyFrom(const std::string& typeName, const Hash& values);
  utils::Expected<Message> Build();
  utils::Expected<std::string> BuildBytes();
  MessageBuilder& Completed();
  MessageBuilder& Destination(const std::string& d);
  MessageBuilder& Failed(const std::string& code, const std::string& description);
  MessageBuilder& Partial();
  MessageBuilder& SequenceID(const std::string& id);
  MessageBuilder& SetSource(const std::string& s);
  MessageBuilder& TimeoutInMilli(int64_t ms);

  const std::vector<utils::Error>& Errors() const { return errorList_; }

 private:
  friend std::optional<MessageBuilder> NewMessageBuilder();
  void SetField(const char* name, const Value& value) { (void)record_.Set(name, value); }

  avro::Record record_;
  std::vector<utils::Error> errorList_;
};

// Needs Initialize; without the envelope codec logs "ERROR - No Codec for:
// %v" and gives none.
std::optional<MessageBuilder> NewMessageBuilder();

// A completed response to `request` from `source`, in its sequence.
std::optional<MessageBuilder> NewResponse(const std::string& source, const Message& request);

// Appends Avro's binary encoding of a long (zig-zag, then base-128
// groups, lowest first), and of bytes or a string (its length, then it).
void AppendLong(std::string& out, int64_t v);
void AppendBytes(std::string& out, std::string_view bytes);

// The partial answers of one sequence, encoded without building records:
// what comes before the body is encoded once, and each frame is that, the
// body's length and the body, byte for byte what MessageBuilder gives for
// Partial().SequenceID(id).SetSource(source) with a body of `typeName`.
class PartialFrames {
 public:
  PartialFrames(std::string_view sequenceId, std::string_view source, std::string_view typeName);
  // A frame that ends where its body of `bodySize` bytes starts, with room
  // for the body: appending it allocates nothing.
  std::string Begin(size_t bodySize) const;

 private:
  std::string head_;
};

// A new random version-4 UUID in canonical lower-case form.
std::string NewUUID();

}  // namespace avro
