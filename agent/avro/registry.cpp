#include "avro/registry.h"

#include <mutex>

#include "syslogger/syslogger.h"
#include "utils/format.h"

namespace avro {

utils::Status MessageWriter::WritePartial(std::string frame) {
  auto m = NewMessage(frame);
  if (!m) return std::unexpected(m.error());
  return Write(*m);
}

// ------------------------------------------------------------ MessageContext

std::optional<PartialFrames> MessageContext::PartialFramesFor(const std::string& typeName) const {
  if (!request_) return std::nullopt;
  return PartialFrames(request_->SequenceId(), source_, typeName);
}

std::optional<RecordReader> MessageContext::BodyReader() const {
  if (!body_) return std::nullopt;
  return RecordReader(*body_);
}

std::string MessageContext::RequestText() const { return request_ ? request_->String() : "<nil>"; }

// A completed response in the request's sequence (a new one without a
// request), or none without the envelope codec.
std::optional<MessageBuilder> MessageContext::Response() {
  if (request_) return NewResponse(source_, *request_);
  auto b = NewMessageBuilder();
  if (b) b->Completed().SetSource(source_);
  return b;
}

utils::Status MessageContext::SendResponse(const std::string& typeName, const Hash& values) {
  auto b = Response();
  if (!b) return utils::Fail(utils::Sprintf("ERROR - No Codec for: %v", kMessageType));
  auto m = b->BodyFrom(typeName, values).Build();
  if (!m) {
    (void)SendEncodingError(m.error());
    return std::unexpected(m.error());
  }
  if (auto st = writer_.Write(*m); !st)
    return utils::Fail(utils::Sprintf("failed to write response to %v: %v", RequestText(), st.error()));
  syslogger::Printf("DEBUG response sent msgType %v, seq ID %v\n", typeName, m->SequenceId());
  return {};
}

utils::Status MessageContext::SendPartialResponse(const std::string& typeName, const Hash& values) {
  auto b = NewMessageBuilder();
  if (!b) return utils::Fail(utils::Sprintf("ERROR - No Codec for: %v", kMessageType));
  b->Partial().BodyFrom(typeName, values);
  if (request_) b->SequenceID(request_->SequenceId());
  auto m = b->SetSource(source_).Build();
  if (!m) return std::unexpected(m.error());
  return writer_.Write(*m);
}

utils::Status MessageContext::SendEmptyResponse() {
  auto b = Response();
  if (!b) return utils::Fail(utils::Sprintf("ERROR - No Codec for: %v", kMessageType));
  auto m = b->Build();
  if (!m) return utils::Fail(utils::Sprintf("Failed to build response to %v: %v", RequestText(), m.error()));
  if (auto st = writer_.Write(*m); !st)
    return utils::Fail(utils::Sprintf("Failed to write response to %v: %v", RequestText(), st.error()));
  return {};
}

utils::Status MessageContext::SendRecord(const std::string& typeName, const avro::Record& record) {
  auto b = Response();
  if (!b) return utils::Fail(utils::Sprintf("ERROR - No Codec for: %v", kMessageType));
  auto m = b->Body(record).Build();
  if (!m) {
    (void)SendEncodingError(m.error());
    return std::unexpected(m.error());
  }
  if (auto st = writer_.Write(*m); !st) {
    syslogger::Printf("Error - Failed to write response to %v: %v", RequestText(), st.error());
    return st;
  }
  syslogger::Printf("DEBUG - response sent msgType %v", typeName);
  return {};
}

void MessageContext::SendError(const std::string& code, const std::string& description) {
  auto b = NewMessageBuilder();
  if (!b) return;
  b->Failed(code, description).SetSource(source_);
  if (request_) b->Destination(request_->Source()).SequenceID(request_->SequenceId());
  auto m = b->Build();
  if (!m) {
    syslogger::Printf("Error - Failed to build error response to %v: %v", RequestText(), m.error());
    return;
  }
  if (auto st = writer_.Write(*m); !st)
    syslogger::Printf("Error - Failed to write error response to %v: %v", RequestText(), st.error());
}

void MessageContext::SendDecodingError(const utils::Error& err) { SendError(ErrorDecoding, err.message); }
utils::Status MessageContext::SendEncodingError(const utils::Error& err) {
  SendError(ErrorEncoding, err.message);
  return {};
}
void MessageContext::SendProcessingError(const utils::Error& err) { SendError(ErrorProcessing, err.message); }

// ------------------------------------------------------------------ Registry

namespace {

class registry : public Registry {
 public:
  explicit registry(std::string source)
      : source_(std::move(source)), unknownTypeHandler_([](MessageContext& ctx) {
          syslogger::Printf("Error: No registered handler for message: %v",
                            ctx.Message() ? ctx.Message()->String() : std::string("<nil>"));
        }) {}

  utils::Status HandleRequest(const Message& request, MessageWriter& writer) override {
    std::string type = request.Type();
    auto body = request.Body();
    if (!body) return AnswerDecodingError(request, writer, utils::Sprintf("Unable to extract message %s: %v", type, body.error()));
    RequestHandler handler;
    bool bound = false;
    std::string source;
    {
      std::shared_lock lk(mu_);
      source = source_;
      if (auto it = handlers_.find(type); it != handlers_.end()) {
        bound = true;
        handler = it->second;
      } else {
        handler = unknownTypeHandler_;
      }
    }
    if (bound && !handler) {
      std::string text = utils::Sprintf("Failed to handle request: %v", request);
      return AnswerDecodingError(request, writer, text);
    }
    MessageContext ctx(source, request, *body, writer);
    if (handler) handler(ctx);
    return {};
  }

  utils::Error HandleRequestStream(MessageReader& reader, MessageWriter& writer) override {
    for (;;) {
      auto m = reader.Read();
      if (m) {
        (void)HandleRequest(*m, writer);
        continue;
      }
      syslogger::Printf("Failed to read err: %v", m.error());
      // A reader at its end gives nothing more: reading on would only spin.
      if (m.error().message == kUnexpectedEOF || m.error().message == kEOF) {
        syslogger::Printf("HandleRequestStream closing out");
        return m.error();
      }
    }
  }

  void RegisterHandler(const std::string& typeName, RequestHandler handler) override {
    std::unique_lock lk(mu_);
    handlers_[typeName] = std::move(handler);
  }

  void RegisterUnknownTypeHandler(RequestHandler handler) override {
    std::unique_lock lk(mu_);
    unknownTypeHandler_ = std::move(handler);
  }

  void SetSource(const std::string& source) override {
    std::unique_lock lk(mu_);
    source_ = source;
  }

 private:
  utils::Status AnswerDecodingError(const Message& request, MessageWriter& writer, const std::string& text) {
    syslogger::Printf("%s", text);
    std::string source;
    {
      std::shared_lock lk(mu_);
      source = source_;
    }
    auto b = NewResponse(source, request);
    if (!b) return utils::Fail(utils::Sprintf("ERROR - No Codec for: %v", kMessageType));
    auto m = b->Failed(ErrorDecoding, text).Build();
    if (!m) return std::unexpected(m.error());
    return writer.Write(*m);
  }

  std::shared_mutex mu_;
  std::string source_;
  RequestHandler unknownTypeHandler_;
  std::map<std::string, RequestHandler> handlers_;
};

}  // namespace

std::unique_ptr<Registry> NewRegistry(const std::string& source) { return std::make_unique<registry>(source); }

}  // namespace avro
