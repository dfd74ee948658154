#pragma once
// The request registry: incoming envelopes are dispatched by body type to
// handlers, which answer through a MessageContext.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "avro/message.h"
#include "avro/record.h"
#include "utils/error.h"

namespace avro {

inline constexpr const char* ErrorDecoding = "DecodingError";
inline constexpr const char* ErrorEncoding = "EncodingError";
inline constexpr const char* ErrorProcessing = "ProcessingError";

// Read errors that end a request stream.
inline constexpr const char* kEOF = "EOF";
inline constexpr const char* kUnexpectedEOF = "unexpected EOF";

class MessageReader {
 public:
  virtual ~MessageReader() = default;
  virtual utils::Expected<Message> Read() = 0;
};

class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual utils::Status Write(const Message& m) = 0;
  // Writes one partial answer given as its encoded envelope (taken).  A
  // writer that needs the message decodes it: the default.
  virtual utils::Status WritePartial(std::string frame);
};

class MessageContext {
 public:
  MessageContext(std::string source, std::optional<Message> request, std::optional<avro::Record> body,
                 MessageWriter& writer)
      : source_(std::move(source)), request_(std::move(request)), body_(std::move(body)), writer_(writer) {}

  const std::optional<avro::Record>& Body() const { return body_; }
  std::optional<RecordReader> BodyReader() const;
  const std::optional<avro::Message>& Message() const { return request_; }
  void SendDecodingError(const utils::Error& err);
  utils::Status SendEmptyResponse();
  utils::Status SendEncodingError(const utils::Error& err);
  // Failure response; its own failures are logged.
  void SendError(const std::string& code, const std::string& description);
  utils::Status SendPartialResponse(const std::string& typeName, const Hash& values);
  // The encoder of the partial answers in the request's sequence, whose
  // frames go out through Writer().WritePartial; none without a request.
  std::optional<PartialFrames> PartialFramesFor(const std::string& typeName) const;
  void SendProcessingError(const utils::Error& err);
  utils::Status SendRecord(const std::string& typeName, const avro::Record& record);
  utils::Status SendResponse(const std::string& typeName, const Hash& values);
  MessageWriter& Writer() { return writer_; }

 private:
  std::string RequestText() const;
  std::optional<MessageBuilder> Response();

  std::string source_;
  std::optional<avro::Message> request_;
  std::optional<avro::Record> body_;
  MessageWriter& writer_;
};

using RequestHandler = std::function<void(MessageContext&)>;

class Registry {
 public:
  virtual ~Registry() = default;
  // Dispatches one request on the calling thread; gives the writer's error
  // on the paths that answer by themselves.
  virtual utils::Status HandleRequest(const Message& request, MessageWriter& writer) = 0;
  // Reads and dispatches until the reader ends; gives the read error.
  virtual utils::Error HandleRequestStream(MessageReader& reader, MessageWriter& writer) = 0;
  virtual void RegisterHandler(const std::string& typeName, RequestHandler handler) = 0;
  virtual void RegisterUnknownTypeHandler(RequestHandler handler) = 0;
  virtual void SetSource(const std::string& source) = 0;
};

std::unique_ptr<Registry> NewRegistry(const std::string& source);

}  // namespace avro
