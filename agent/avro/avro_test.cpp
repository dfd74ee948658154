// Envelope and body records against bytes written by Python's avro (see
// testdata/make_fixtures.py), the built-in resources, defaults and the
// checks on decoded values.
#include <gtest/gtest.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "avro/assets.h"
#include "avro/codec.h"
#include "avro/message.h"
#include "avro/record.h"
#include "schema/schema.h"
#include "schema/stream/stream.h"

namespace avro {
namespace {

constexpr const char* kGetFile = "com.velmora.avro.GetFile";
constexpr const char* kGetFileResponse = "com.velmora.avro.GetFileResponse";

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(AVRO_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << name;
  return s.str();
}

class AvroTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(schema::Initialize()); }
};

std::string Bytes256() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s + s;
}

// ------------------------------------------------------------- resources

TEST_F(AvroTest, BuiltInResourcesAreTheSixSchemas) {
  std::set<std::string> names;
  for (const auto& n : stream::AssetNames()) {
    auto text = stream::Asset(n);
    ASSERT_TRUE(text) << n;
    auto j = nlohmann::json::parse(*text);
    names.insert(n + "=" + j["namespace"].get<std::string>() + "." + j["name"].get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{
                       "DataLoggerNotify.avsc=com.velmora.avro.DataLoggerNotify",
                       "GetFile.avsc=com.velmora.avro.GetFile",
                       "GetFileResponse.avsc=com.velmora.avro.GetFileResponse",
                       "TerminalData.avsc=com.velmora.avro.TerminalData",
                       "TerminalSessionStoppedNotification.avsc=com.velmora.avro.TerminalSessionStoppedNotification",
                   }));
  auto envelope = Asset("Message.avsc");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(nlohmann::json::parse(*envelope)["name"], "Message");
  for (const char* n : {"GetFile.avsc", "GetFileResponse.avsc", "DataLoggerNotify.avsc"}) {
    auto j = nlohmann::json::parse(*stream::Asset(n));
    EXPECT_EQ(j["doc"], "Schema for " + j["namespace"].get<std::string>() + "." + j["name"].get<std::string>());
  }
}

TEST(Assets, LookupErrors) {
  static const unsigned char notGzip[] = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'};
  static const unsigned char good[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xcb, 0x48,
                                       0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x86, 0xa6, 0x10, 0x36, 0x05, 0x00, 0x00, 0x00};
  const AssetEntry table[] = {
      {"dir/ok.avsc", good, sizeof good},
      {"bad.avsc", notGzip, sizeof notGzip},
      {"cut.avsc", good, 15},
      {"gone.avsc", nullptr, 0},
  };
  EXPECT_EQ(ReadAsset(table, "dir/ok.avsc").value(), "hello");
  EXPECT_EQ(ReadAsset(table, "dir\\ok.avsc").value(), "hello");
  EXPECT_EQ(ReadAsset(table, "nope.avsc").error().message, "Asset nope.avsc not found");
  EXPECT_EQ(ReadAsset(table, "bad.avsc").error().message, "Read \"bad.avsc\": gzip: invalid header");
  EXPECT_EQ(ReadAsset(table, "cut.avsc").error().message, "Read \"cut.avsc\": unexpected EOF");
  EXPECT_TRUE(ReadAsset(table, "gone.avsc").error().message.starts_with("Asset gone.avsc can't read by error: "));
}

// --------------------------------------------------------------- inlining

TEST(Inline, NamedTypesArePlacedWhereTheyAreUsed) {
  const std::string point = R"({"type":"record","namespace":"t","name":"Point","doc":"a t.Point","fields":[{"name":"x","type":"int"}]})";
  const std::string line = R"({"type":"record","namespace":"t","name":"Line","fields":[{"name":"a","type":"t.Point"},{"name":"b","type":"t.Point"}]})";
  auto out = InlineSchemas({line, point});
  ASSERT_TRUE(out);
  std::map<std::string, std::string> m(out->begin(), out->end());
  EXPECT_EQ(m["t.Point"], point);  // "a t.Point" in the doc is not a reference
  auto j = nlohmann::json::parse(m["t.Line"]);
  EXPECT_EQ(j["fields"][0]["type"], nlohmann::json::parse(point));
  EXPECT_EQ(j["fields"][1]["type"], nlohmann::json::parse(point));

  // A later text with the same full name replaces the earlier.
  const std::string point2 = R"({"type":"record","namespace":"t","name":"Point","fields":[]})";
  auto replaced = InlineSchemas({point, point2});
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->size(), 1u);
  EXPECT_EQ(replaced->front().second, point2);

  auto bad = InlineSchemas({"{not json"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Failed to unmarshall JSON Avro schema: ")) << bad.error().message;
}

TEST_F(AvroTest, InlinedSchemaCompilesAndEncodes) {
  const std::string point = R"({"type":"record","namespace":"t","name":"Point","fields":[{"name":"x","type":"int","default":7}]})";
  const std::string line = R"({"type":"record","namespace":"t","name":"Line","fields":[{"name":"a","type":"t.Point","default":{"x":3}}]})";
  ASSERT_TRUE(Initialize({line, point}));
  auto rec = NewRecordBuilder("t.Line").Build();
  ASSERT_TRUE(rec);
  auto bytes = RecordToBytes(*rec);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string("\x06", 1));  // a.x = 3, zig-zag encoded
  ASSERT_TRUE(schema::Initialize());            // the envelope again, for the other tests
}

// ------------------------------------------------------ fixtures round trip

TEST_F(AvroTest, EnvelopesFromPythonDecodeAndReencodeUnchanged) {
  struct Case {
    const char* file;
    const char* seq;
    SequenceState state;
    const char* source;
    const char* destination;
    int64_t timeout;
    const char* type;
    const char* errorCode;
    const char* errorDesc;
  } cases[] = {
      {"get_file_request.bin", "seq-1", SequenceState::NONE, "manager-1", "", 30000, kGetFile, "", ""},
      {"partial_response.bin", "seq-1", SequenceState::PARTIAL, "RL5021340012", "", 0, kGetFileResponse, "", ""},
      {"failed_response.bin", "seq-2", SequenceState::COMPLETED_FAILED, "RL5021340012", "manager-1", 0, "",
       "DecodingError", "Unable to extract message x: bad"},
      {"minimal.bin", "only-id", SequenceState::NONE, "", "", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string data = Fixture(c.file);
    auto m = NewMessage(data + "trailing bytes are ignored");
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->SequenceId(), c.seq);
    EXPECT_EQ(m->State(), c.state);
    EXPECT_EQ(m->Source(), c.source);
    EXPECT_EQ(m->Destination(), c.destination);
    EXPECT_EQ(m->TimeoutInMilli(), c.timeout);
    EXPECT_EQ(m->Type(), c.type);
    EXPECT_EQ(m->ErrorCode(), c.errorCode);
    EXPECT_EQ(m->ErrorDesc(), c.errorDesc);
    EXPECT_EQ(m->ToBytes().value(), data);
  }

  auto req = NewMessage(Fixture("get_file_request.bin"));
  auto body = req->Body();
  ASSERT_TRUE(body && *body);
  RecordReader r(**body);
  EXPECT_EQ(r.GetString("streamId"), "stream-7");
  EXPECT_EQ(r.GetEnumValue("target"), "GATEWAY_LOGS");
  EXPECT_EQ(r.GetString("path"), "");
  EXPECT_TRUE(r.GetBool("archived", false));
  EXPECT_FALSE(r.GetBool("compressed", true));
  EXPECT_FALSE(r.HasErrors());

  auto part = NewMessage(Fixture("partial_response.bin"))->Body();
  ASSERT_TRUE(part && *part);
  EXPECT_EQ(RecordReader(**part).GetByteArray("filePart"), Bytes256());
  EXPECT_TRUE(NewMessage(Fixture("minimal.bin"))->Body().value() == std::nullopt);
}

// The agent's leak check runs while its tasks still serve requests: the
// decoded values they hold are in use, not leaked.
TEST_F(AvroTest, DecodedValuesInUseAreNotLeaks) {
#ifdef __SANITIZE_ADDRESS__
  auto m = NewMessage(Fixture("get_file_request.bin"));
  ASSERT_TRUE(m) << m.error().message;
  auto body = m->Body();
  ASSERT_TRUE(body) << body.error().message;
  ASSERT_TRUE(body->has_value());
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  EXPECT_EQ(m->SequenceId(), "seq-1");
#else
  GTEST_SKIP() << "only the AddressSanitizer build checks for leaks";
#endif
}

TEST_F(AvroTest, BuiltEnvelopesMatchPythonBytes) {
  auto partial = NewMessageBuilder()
                     ->Partial()
                     .BodyFrom(kGetFileResponse, {{"streamId", "stream-7"}, {"filePart", Bytes{Bytes256()}}})
                     .SequenceID("seq-1")
                     .SetSource("RL5021340012")
                     .BuildBytes();
  ASSERT_TRUE(partial) << partial.error().message;
  EXPECT_EQ(*partial, Fixture("partial_response.bin"));

  auto failed = NewMessageBuilder()
                    ->SequenceID("seq-2")
                    .SetSource("RL5021340012")
                    .Destination("manager-1")
                    .Failed("DecodingError", "Unable to extract message x: bad")
                    .BuildBytes();
  EXPECT_EQ(failed.value(), Fixture("failed_response.bin"));

  auto request = NewMessageBuilder()
                     ->SequenceID("seq-1")
                     .SetSource("manager-1")
                     .TimeoutInMilli(30000)
                     .BodyFrom(kGetFile, {{"streamId", "stream-7"}, {"target", "GATEWAY_LOGS"}, {"archived", true}})
                     .BuildBytes();
  EXPECT_EQ(request.value(), Fixture("get_file_request.bin"));

  // Defaults from the schema text: everything but the required field.
  EXPECT_EQ(NewMessageBuilder()->SequenceID("only-id").BuildBytes().value(), Fixture("minimal.bin"));
  auto getFile = NewRecordBuilder(kGetFile).Set("streamId", "s").Build();
  ASSERT_TRUE(getFile);
  EXPECT_EQ(RecordToBytes(*getFile).value(), Fixture("get_file_defaults.bin"));
}

// ---------------------------------------------------------------- builder

TEST_F(AvroTest, BuilderCollectsErrorsAndBuildReportsThemAll) {
  auto one = NewMessageBuilder()->BodyFrom(kGetFile, {{"streamId", "s"}, {"noSuchField", 1}}).Build();
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().message.starts_with("Errors in building message: 1 errors: [")) << one.error().message;

  auto two = NewMessageBuilder()
                 ->BodyFrom("com.example.Nothing", {})
                 .BodyFrom(kGetFile, {{"archived", "not a boolean"}})
                 .Build();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message,
            "Errors in building message: 2 errors: [1 errors: [Schema not found for com.example.Nothing] 1 errors: "
            "[avro: value not a boolean does not fit a boolean field]]");

  auto rec = NewRecordBuilder(kGetFile).Build();
  ASSERT_TRUE(rec);
  auto noCodec = NewMessageBuilder()->Body(Record()).Build();
  EXPECT_EQ(noCodec.error().message, "Errors in building message: 1 errors: [Unable to find Codec for ]");

  auto bad = NewRecordBuilder(kGetFile).Set("target", "NO_SUCH_SYMBOL").Set("streamId", 5).Build();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("2 errors: [")) << bad.error().message;
}

TEST_F(AvroTest, FailedWithEmptyArgumentsLeavesErrorFieldsNull) {
  auto m = NewMessageBuilder()->SequenceID("x").Failed("", "").Build();
  ASSERT_TRUE(m);
  auto back = NewMessage(m->ToBytes().value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->State(), SequenceState::COMPLETED_FAILED);
  // Null unions on the wire: branch 0 for errorCode and errorDescription.
  EXPECT_EQ(back->Record().Get("errorCode").value(), Value());
  EXPECT_EQ(back->Record().Get("errorDescription").value(), Value());
}

TEST_F(AvroTest, BuildGivesFreshVersion4Ids) {
  std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = NewMessageBuilder()->Completed().Build();
  auto b = NewMessageBuilder()->Completed().Build();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(a->SequenceId(), uuid4)) << a->SequenceId();
  EXPECT_TRUE(std::regex_match(b->SequenceId(), uuid4)) << b->SequenceId();
  EXPECT_NE(a->SequenceId(), b->SequenceId());
}

TEST_F(AvroTest, NewResponseAnswersInTheRequestSequence) {
  auto req = NewMessage(Fixture("get_file_request.bin"));
  auto resp = NewResponse("RL5021340012", *req)->Build();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->State(), SequenceState::COMPLETED_SUCCESS);
  EXPECT_EQ(resp->SequenceId(), "seq-1");
  EXPECT_EQ(resp->Source(), "RL5021340012");
  EXPECT_EQ(resp->Destination(), "manager-1");
}

// ------------------------------------------------------------ text forms

TEST_F(AvroTest, StringForm) {
  auto body = NewRecordBuilder(kGetFileResponse).Set("streamId", "abcdef").Build();  // 10 bytes encoded
  ASSERT_TRUE(body);
  ASSERT_EQ(RecordToBytes(*body)->size(), 10u);
  auto m = NewMessageBuilder()->SequenceID("id-1").Completed().Body(*body).Build();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->String(),
            "{sequenceId: id-1, sequenceState: COMPLETED_SUCCESS, type: com.velmora.avro.GetFileResponse, "
            "body: [\"10 bytes\"]}");

  auto f = NewMessageBuilder()->SequenceID("id-2").SetSource("me").Destination("you").Failed("E", "bad").Build();
  EXPECT_EQ(f->String(),
            "{sequenceId: id-2, sequenceState: COMPLETED_FAILED, destination: you, source: me, errorCode: E, "
            "errorDesc: bad, }");
}

TEST(SequenceStateTest, NamesNumbersAndJson) {
  EXPECT_EQ(static_cast<int>(SequenceState::PARTIAL), 3);
  EXPECT_EQ(static_cast<int>(SequenceState::COMPLETED_SUCCESS), 1);
  EXPECT_EQ(String(SequenceState::COMPLETED_FAILED), "COMPLETED_FAILED");
  EXPECT_EQ(SequenceStateFromString("PARTIAL"), SequenceState::PARTIAL);
  EXPECT_EQ(SequenceStateFromString("partial"), SequenceState::NONE);
  EXPECT_EQ(ToJson(SequenceState::PARTIAL), "\"PARTIAL\"");
  EXPECT_EQ(SequenceStateFromJson("\"COMPLETED_SUCCESS\"").value(), SequenceState::COMPLETED_SUCCESS);
  EXPECT_EQ(SequenceStateFromJson("13").error().message, "type should be a string; got [49 51]");
}

TEST_F(AvroTest, PartialStateReadsAsThree) {
  auto m = NewMessage(Fixture("partial_response.bin"));
  EXPECT_EQ(static_cast<int>(m->State()), 3);
  EXPECT_TRUE(m->IsPartial());
}

// ----------------------------------------------------- decoding is checked

TEST_F(AvroTest, DecodedValuesAreChecked) {
  const std::string minimal = Fixture("minimal.bin");  // "only-id", then 8 defaults
  ASSERT_EQ(minimal.size(), 16u);
  auto with = [&](size_t at, std::string bytes) {
    std::string d = minimal.substr(0, at) + bytes + minimal.substr(at + 1);
    return NewMessage(d);
  };
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"enum index 4", 8, "\x08", "avro: enum index 4 out of range"},
      {"negative enum index", 8, "\x01", "avro: enum index -1 out of range"},
      {"union branch 2", 9, "\x04", "avro: union branch 2 out of range"},
      {"negative union branch", 9, "\x03", "avro: union branch -2 out of range"},
      {"string past the end", 0, "\x7e", "avro: length 63 exceeds the"},
      {"negative length", 0, "\x0f", "avro: negative length -8"},
      {"unterminated varint", 15, "\xff", "avro: unexpected end of data"},
  };
  for (const auto& c : cases) {
    auto m = with(c.at, c.bytes);
    ASSERT_FALSE(m) << c.what;
    EXPECT_TRUE(m.error().message.starts_with(c.error)) << c.what << ": " << m.error().message;
  }
  EXPECT_FALSE(NewMessage(""));

  // A body of a type without a codec, and a body that does not decode.
  Record envelope = NewMessageBuilder()->SequenceID("u").Build()->Record();
  ASSERT_TRUE(envelope.Set("type", "com.example.Nothing") && envelope.Set("body", Bytes{"x"}));
  EXPECT_EQ(Message(envelope).Body().error().message, "Unknown type com.example.Nothing: ");
  ASSERT_TRUE(envelope.Set("type", kGetFile) && envelope.Set("body", Bytes{"\x02"}));
  EXPECT_FALSE(Message(envelope).Body());
}

// ------------------------------------------------------------ the reader

TEST_F(AvroTest, ReaderListsMissingFields) {
  auto rec = NewRecordBuilder(kGetFile).Set("streamId", "s").Set("path", "/tmp/x").Build();
  RecordReader r(*rec);
  EXPECT_EQ(r.GetString("path"), "/tmp/x");
  EXPECT_TRUE(r.Has("archived"));
  EXPECT_FALSE(r.Has("nope"));
  EXPECT_TRUE(r.Errors());
  EXPECT_EQ(r.GetString("nope"), "");
  EXPECT_TRUE(r.GetBool("nope2", true));
  EXPECT_TRUE(r.HasErrors());
  EXPECT_EQ(r.Errors().error().message,
            "Decoding errors: [avro: com.velmora.avro.GetFile has no field nope avro: com.velmora.avro.GetFile has "
            "no field nope2]");

  auto nullPath = NewRecordBuilder(kGetFile).Set("streamId", "s").Build();
  RecordReader n(*nullPath);
  EXPECT_EQ(n.GetString("path"), "");
  EXPECT_EQ(n.Get("path"), Value());
  EXPECT_FALSE(n.HasErrors());
}

}  // namespace
}  // namespace avro
