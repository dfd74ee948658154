// Dispatch of requests by body type and what each send operation puts on
// the wire.
#include <gtest/gtest.h>

#include <deque>

#include "avro/registry.h"
#include "schema/schema.h"

namespace avro {
namespace {

constexpr const char* kGetFile = "com.velmora.avro.GetFile";
constexpr const char* kGetFileResponse = "com.velmora.avro.GetFileResponse";
constexpr const char* kSource = "RL5021340012";

// Keeps what was written, as the peer would read it back.
class Collect : public MessageWriter {
 public:
  utils::Status Write(const Message& m) override {
    if (fail) return utils::Fail("broken pipe");
    auto bytes = m.ToBytes();
    if (!bytes) return std::unexpected(bytes.error());
    auto back = NewMessage(*bytes);
    if (!back) return std::unexpected(back.error());
    sent.push_back(*back);
    return {};
  }
  std::vector<Message> sent;
  bool fail = false;
};

Message Request(const std::string& seq, std::optional<Hash> getFile, const std::string& source = "manager-1") {
  auto b = NewMessageBuilder();
  b->SequenceID(seq).SetSource(source);
  if (getFile) b->BodyFrom(kGetFile, *getFile);
  auto m = b->Build();
  EXPECT_TRUE(m) << m.error().message;
  return *m;
}

class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(schema::Initialize()); }
  std::unique_ptr<Registry> reg = NewRegistry(kSource);
  Collect out;
};

TEST_F(RegistryTest, HandlerGetsTheBodyAndAnswersPartsThenFinal) {
  std::string seen;
  reg->RegisterHandler(kGetFile, [&](MessageContext& ctx) {
    auto r = ctx.BodyReader();
    ASSERT_TRUE(r);
    seen = r->GetString("streamId") + "/" + r->GetEnumValue("target");
    ASSERT_TRUE(ctx.SendPartialResponse(kGetFileResponse, {{"streamId", "s1"}, {"filePart", Bytes{"abc"}}}));
    ASSERT_TRUE(ctx.SendResponse(kGetFileResponse, {{"streamId", "s1"}}));
  });
  ASSERT_TRUE(reg->HandleRequest(Request("q1", Hash{{"streamId", "s1"}, {"target", "GATEWAY_LOGS"}}), out));
  EXPECT_EQ(seen, "s1/GATEWAY_LOGS");
  ASSERT_EQ(out.sent.size(), 2u);
  const Message& part = out.sent[0];
  EXPECT_TRUE(part.IsPartial());
  EXPECT_EQ(part.SequenceId(), "q1");
  EXPECT_EQ(part.Source(), kSource);
  EXPECT_EQ(part.Record().Get("destination").value(), Value());  // null, not empty
  EXPECT_EQ(part.Type(), kGetFileResponse);
  EXPECT_EQ(RecordReader(*part.Body().value()).GetByteArray("filePart"), "abc");
  const Message& last = out.sent[1];
  EXPECT_EQ(last.State(), SequenceState::COMPLETED_SUCCESS);
  EXPECT_EQ(last.SequenceId(), "q1");
  EXPECT_EQ(last.Destination(), "manager-1");
  RecordReader body(*last.Body().value());
  EXPECT_EQ(body.Get("filePart"), Value());
  EXPECT_EQ(body.Get("error"), Value());
}

TEST_F(RegistryTest, RequestsThatReachNoHandler) {
  int handled = 0;
  reg->RegisterHandler(kGetFile, [&](MessageContext&) { ++handled; });

  // No body and no type: the unknown-type handler only logs.
  ASSERT_TRUE(reg->HandleRequest(Request("q1", std::nullopt), out));
  EXPECT_TRUE(out.sent.empty());

  // A body whose type has no schema: a DecodingError failure.
  Record envelope = Request("q2", std::nullopt).Record();
  ASSERT_TRUE(envelope.Set("type", "com.example.Nothing") && envelope.Set("body", Bytes{"\x02x"}));
  ASSERT_TRUE(reg->HandleRequest(Message(envelope), out));
  // A body that does not decode with its schema: the same.
  Record broken = Request("q3", std::nullopt).Record();
  ASSERT_TRUE(broken.Set("type", kGetFile) && broken.Set("body", Bytes{"\x02x\x09"}));  // target index -5
  ASSERT_TRUE(reg->HandleRequest(Message(broken), out));
  EXPECT_EQ(handled, 0);

  ASSERT_EQ(out.sent.size(), 2u);
  for (const auto& [m, seq, type] : {std::tuple{out.sent[0], "q2", "com.example.Nothing"}, {out.sent[1], "q3", kGetFile}}) {
    EXPECT_EQ(m.State(), SequenceState::COMPLETED_FAILED);
    EXPECT_EQ(m.SequenceId(), seq);
    EXPECT_EQ(m.ErrorCode(), "DecodingError");
    EXPECT_TRUE(m.ErrorDesc().starts_with(std::string("Unable to extract message ") + type + ": ")) << m.ErrorDesc();
    EXPECT_EQ(m.Destination(), "manager-1");
    EXPECT_EQ(m.Source(), kSource);
  }

  // A replaced unknown-type handler runs instead; the answer's write
  // failure is given back.
  int unknown = 0;
  reg->RegisterUnknownTypeHandler([&](MessageContext& ctx) {
    ++unknown;
    EXPECT_FALSE(ctx.Body());
  });
  ASSERT_TRUE(reg->HandleRequest(Request("q4", std::nullopt), out));
  EXPECT_EQ(unknown, 1);
  out.fail = true;
  EXPECT_EQ(reg->HandleRequest(Message(envelope), out).error().message, "broken pipe");
}

TEST_F(RegistryTest, SendOperationsAndTheirFailures) {
  MessageContext ctx(kSource, Request("q1", Hash{{"streamId", "s"}}), std::nullopt, out);

  // Build failure of a completed response: an EncodingError answer, and the error.
  auto st = ctx.SendResponse(kGetFileResponse, {{"noSuchField", 1}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("Errors in building message: 1 errors: ")) << st.error().message;
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0].ErrorCode(), "EncodingError");
  EXPECT_EQ(out.sent[0].ErrorDesc(), st.error().message);

  // A partial response that does not build sends nothing.
  EXPECT_FALSE(ctx.SendPartialResponse(kGetFileResponse, {{"noSuchField", 1}}));
  EXPECT_EQ(out.sent.size(), 1u);

  ctx.SendProcessingError(utils::Error("disk on fire"));
  ASSERT_TRUE(ctx.SendEmptyResponse());
  ASSERT_EQ(out.sent.size(), 3u);
  EXPECT_EQ(out.sent[1].ErrorCode(), "ProcessingError");
  EXPECT_EQ(out.sent[1].ErrorDesc(), "disk on fire");
  EXPECT_EQ(out.sent[1].Destination(), "manager-1");
  EXPECT_EQ(out.sent[2].State(), SequenceState::COMPLETED_SUCCESS);
  EXPECT_EQ(out.sent[2].Type(), "");

  out.fail = true;
  EXPECT_TRUE(ctx.SendResponse(kGetFileResponse, {{"streamId", "s"}}).error().message.starts_with(
      "failed to write response to {sequenceId: q1, "));
  EXPECT_TRUE(ctx.SendEmptyResponse().error().message.starts_with("Failed to write response to {sequenceId: q1, "));
  EXPECT_EQ(ctx.SendPartialResponse(kGetFileResponse, {{"streamId", "s"}}).error().message, "broken pipe");
}

TEST_F(RegistryTest, ErrorWithoutARequestStillGoesOut) {
  MessageContext ctx(kSource, std::nullopt, std::nullopt, out);
  ctx.SendDecodingError(utils::Error("garbage"));
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0].SequenceId().size(), 36u);
  EXPECT_EQ(out.sent[0].Record().Get("destination").value(), Value());
  EXPECT_EQ(out.sent[0].ErrorCode(), "DecodingError");
  EXPECT_EQ(out.sent[0].ErrorDesc(), "garbage");
}

// Gives its items in turn: a message or a read error.
class Script : public MessageReader {
 public:
  std::deque<utils::Expected<Message>> items;
  int reads = 0;
  utils::Expected<Message> Read() override {
    ++reads;
    auto v = items.front();
    items.pop_front();
    return v;
  }
};

TEST_F(RegistryTest, StreamGoesOnPastOtherErrorsAndStopsAtTheEnd) {
  int handled = 0;
  reg->RegisterHandler(kGetFile, [&](MessageContext&) { ++handled; });
  for (const char* end : {kUnexpectedEOF, kEOF}) {
    Script in;
    in.items.push_back(Request("a", Hash{{"streamId", "s"}}));
    in.items.push_back(utils::Fail("bad frame"));
    in.items.push_back(Request("b", Hash{{"streamId", "s"}}));
    in.items.push_back(utils::Fail(end));
    EXPECT_EQ(reg->HandleRequestStream(in, out).message, end);
    EXPECT_EQ(in.reads, 4);
  }
  EXPECT_EQ(handled, 4);
}

}  // namespace
}  // namespace avro
