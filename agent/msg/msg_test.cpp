#include <gtest/gtest.h>

#include <set>

#include "msg/json.h"
#include "msg/message.h"
#include "msg/secrets.h"

namespace msg {
namespace {

using nlohmann::json;

TEST(MessageType, NameTables) {
  std::set<std::string_view> names;
  for (int v = 0; v <= 45; ++v) {
    const auto name = String(static_cast<MessageType>(v));
    if (name.empty()) continue;
    names.insert(name);
    EXPECT_EQ(static_cast<int>(MessageTypeFromString(name)), v) << name;
  }
  EXPECT_EQ(names.size(), 42u);
  EXPECT_EQ(String(MessageType::Unknown), "");
  EXPECT_EQ(String(MessageType::Connect), "");
  EXPECT_EQ(String(MessageType::Reboot), "Reboot");
  EXPECT_EQ(String(MessageType::RebootNotify), "RebootNotify");
  EXPECT_EQ(String(MessageType::RebootResponse), "RebootResponse");
  EXPECT_EQ(String(MessageType::PacketCaptureNotify), "PacketCaptureNotify");
  EXPECT_EQ(MessageTypeFromString("reboot"), MessageType::Unknown);
  EXPECT_EQ(MessageTypeFromString(""), MessageType::Unknown);

  EXPECT_EQ(String(MessageState::None), "None");
  EXPECT_EQ(String(MessageState::Pending), "Pending");
  EXPECT_EQ(String(static_cast<MessageState>(4)), "");
  EXPECT_EQ(MessageStateFromString("Failed"), MessageState::Failed);
  EXPECT_EQ(MessageStateFromString("failed"), MessageState::None);
}

TEST(DeviceMessage, WritesAllKeysInOrder) {
  DeviceMessage req;
  req.RequestId = "r-1";
  req.DeviceId = "SN<1>";
  req.Type = MessageType::SetConfiguration;

  struct Case {
    DeviceMessage m;
    std::string want;
  };
  const Case cases[] = {
      {NewNotify("SN1", MessageType::StatsNotify, json{{"uptime", 300.0}, {"cpu", 0.5}, {"if", "a&b"}}),
       R"({"requestId":"","deviceId":"SN1","type":"StatsNotify","@class":"com.velmora.device.messages.DeviceMessage",)"
       R"("state":"Completed","partial":false,"data":{"cpu":0.5,"if":"a\u0026b","uptime":300}})"},
      {NewNotify("SN1", MessageType::RebootNotify),
       R"({"requestId":"","deviceId":"SN1","type":"RebootNotify","@class":"com.velmora.device.messages.DeviceMessage",)"
       R"("state":"Completed","partial":false,"data":null})"},
      {NewPartial(req, MessageType::SetConfigurationResponse, json::object()),
       R"({"requestId":"r-1","deviceId":"SN\u003c1\u003e","type":"SetConfigurationResponse",)"
       R"("@class":"com.velmora.device.messages.DeviceMessage","state":"Pending","partial":true,"data":{}})"},
      {NewError(req, MessageType::SetConfigurationResponse, json{{"message", "boom"}}),
       R"({"requestId":"r-1","deviceId":"SN\u003c1\u003e","type":"SetConfigurationResponse",)"
       R"("@class":"com.velmora.device.messages.DeviceMessage","state":"Failed","partial":false,)"
       R"("data":{"message":"boom"}})"},
      {NewResponse(req, MessageType::Connect, json{{"n", 1}}),
       R"({"requestId":"r-1","deviceId":"SN\u003c1\u003e","type":"",)"
       R"("@class":"com.velmora.device.messages.DeviceMessage","state":"Completed","partial":false,"data":{"n":1}})"},
      {DeviceMessage{},
       R"({"requestId":"","deviceId":"","type":"","@class":"","state":"None","partial":false,"data":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.ToJson(), c.want);
}

TEST(ClientConnect, Writes) {
  auto c = NewConnect("SN1", json{{"serial", "SN1"}, {"fw", "1.2"}, {"mem", 512}});
  EXPECT_EQ(c.ToJson(), R"({"@class":"com.tessaly.ws.common.ClientConnect","clientId":"SN1",)"
                        R"("clientAttributes":{"fw":"1.2","mem":512,"serial":"SN1"}})");
  EXPECT_EQ(NewConnect("SN1", nullptr).ToJson(),
            R"({"@class":"com.tessaly.ws.common.ClientConnect","clientId":"SN1","clientAttributes":null})");
}

TEST(DeviceMessage, Decodes) {
  struct Case {
    std::string name;
    std::string in;
    std::string requestId;
    MessageType type;
    MessageState state;
    bool partial;
    json data;
  };
  const Case cases[] = {
      {"full", R"({"requestId":"r1","deviceId":"d1","type":"RebootNotify","@class":"x","state":"Pending","partial":true,"data":{"a":1}})",
       "r1", MessageType::RebootNotify, MessageState::Pending, true, json{{"a", 1.0}}},
      {"RebootResponse", R"({"type":"RebootResponse"})", "", MessageType::RebootResponse, MessageState::None, false,
       nullptr},
      {"keys in any case", R"({"REQUESTID":"r2","Type":"GetLogs","STATE":"Failed","Partial":true,"DaTa":{}})", "r2",
       MessageType::GetLogs, MessageState::Failed, true, json::object()},
      {"escaped key", R"({"\u0074ype":"GetStats"})", "", MessageType::GetStats, MessageState::None, false, nullptr},
      {"long s folds to S", "{\"reque\xc5\xbftId\":\"r3\"}", "r3", MessageType::Unknown, MessageState::None, false,
       nullptr},
      {"name in wrong case", R"({"type":"rebootnotify","state":"completed"})", "", MessageType::Unknown,
       MessageState::None, false, nullptr},
      {"null type and state", R"({"type":null,"state":null,"requestId":null,"data":null})", "", MessageType::Unknown,
       MessageState::None, false, nullptr},
      {"later duplicate wins", R"({"type":"Reboot","TYPE":"GetLogs","requestId":"a","requestid":"b"})", "b",
       MessageType::GetLogs, MessageState::None, false, nullptr},
      {"unknown keys ignored", R"({"extra":{"type":5},"x":[1,2],"type":"SetTime"})", "", MessageType::SetTime,
       MessageState::None, false, nullptr},
      {"empty object", "{}", "", MessageType::Unknown, MessageState::None, false, nullptr},
      {"null text", " null ", "", MessageType::Unknown, MessageState::None, false, nullptr},
      {"spaces everywhere", " {\n \"type\" :\t\"Reboot\" , \"data\" : { \"b\" : [ 1 , 2.5 ] } } ", "",
       MessageType::Reboot, MessageState::None, false, json{{"b", {1.0, 2.5}}}},
      {"nested values", R"({"data":{"m":{"k":"v"},"l":["s",true,null],"n":-1e3}})", "", MessageType::Unknown,
       MessageState::None, false, json{{"m", {{"k", "v"}}}, {"l", {"s", true, nullptr}}, {"n", -1000.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DeviceMessage::FromJson(c.in);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->RequestId, c.requestId);
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->State, c.state);
    EXPECT_EQ(m->Partial, c.partial);
    EXPECT_EQ(m->Data, c.data);
  }
}

TEST(DeviceMessage, DataNumbersAreFloats) {
  auto m = DeviceMessage::FromJson(R"({"data":{"port":502,"l":[7]}})");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->Data["port"].is_number_float());
  EXPECT_TRUE(m->Data["l"][0].is_number_float());
}

TEST(DeviceMessage, DecodeFailures) {
  struct Case {
    std::string in;
    std::string error;  // empty: any error
  };
  const Case cases[] = {
      {R"({"type":13})", "type should be a string; got [49 51]"},
      {R"({"state":true})", "type should be a string; got [116 114 117 101]"},
      // The raw text of the value is kept as written, inner spaces included.
      {R"({"type": {"a" : 1} , "requestId":"r"})", "type should be a string; got [123 34 97 34 32 58 32 49 125]"},
      {R"({"Type":[]})", "type should be a string; got [91 93]"},
      // A type error wins over an earlier field of the wrong kind.
      {R"({"requestId":5,"type":-1.5})", "type should be a string; got [45 49 46 53]"},
      {R"({"requestId":5})", "cannot unmarshal number into field requestId of type string"},
      {R"({"partial":"yes","type":"Reboot"})", "cannot unmarshal string into field partial of type bool"},
      {R"({"data":[1]})", "cannot unmarshal array into field data of type map"},
      {R"([])", "cannot unmarshal array into DeviceMessage"},
      {R"({"type":"Reboot",})", ""},
      {R"({"type":"Reboot"} {})", ""},
      {R"({"type":13)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto m = DeviceMessage::FromJson(c.in);
    ASSERT_FALSE(m.has_value()) << c.in;
    if (!c.error.empty()) {
      EXPECT_EQ(m.error().message, c.error) << c.in;
    }
  }
}

TEST(DeviceMessage, FailureKeepsWhatWasDecodedBefore) {
  DeviceMessage partial;
  auto m = DeviceMessage::FromJson(
      R"({"requestId":"r9","deviceId":"SN1","data":{"n":2,"s":"x","b":true},"partial":true,"type":13,"state":"Failed"})",
      partial);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(partial.RequestId, "r9");
  EXPECT_EQ(partial.State, MessageState::None);  // after the failing member: never read
  EXPECT_EQ(partial.TextForm(), "{r9 SN1   None %!s(bool=true) map[b:%!s(bool=true) n:%!s(float64=2) s:x]}");
  EXPECT_EQ(DeviceMessage{}.TextForm(), "{    None %!s(bool=false) map[]}");
}

TEST(DeviceMessage, RoundTrip) {
  DeviceMessage req;
  req.RequestId = "id\"1";
  req.DeviceId = "dev";
  auto sent = NewPartial(req, MessageType::FirmwareUpdateProgress, json{{"progress", 42.5}, {"s", "\xe2\x80\xa8<"}});
  auto back = DeviceMessage::FromJson(sent.ToJson());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->RequestId, sent.RequestId);
  EXPECT_EQ(back->DeviceId, sent.DeviceId);
  EXPECT_EQ(back->Type, sent.Type);
  EXPECT_EQ(back->Class, kDeviceMessageClass);
  EXPECT_EQ(back->State, MessageState::Pending);
  EXPECT_TRUE(back->Partial);
  EXPECT_EQ(back->Data, sent.Data);
  EXPECT_EQ(back->ToJson(), sent.ToJson());
}

}  // namespace
}  // namespace msg

namespace msg {
namespace {

TEST(Secrets, KeysAndMasking) {
  struct Case {
    const char* key;
    bool secret;
  } cases[] = {{"pass", true},    {"password", true},  {"PassPhrase", true}, {"psk", true},      {"secret", true},
               {"token", true},   {"apikey", true},    {"KEY", true},        {"keepalive", false}, {"keys", false},
               {"uname", false},  {"ipaddr", false},   {"port", false},      {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsSecretKey(c.key), c.secret) << c.key;

  const auto in = nlohmann::json::parse(
      R"({"ddns":{"password":"p1","user":"u"},"list":[{"psk":"p2"}],"wan":{"apikey":7,"opts":{"token":"t"}},"key":null})");
  const auto out = MaskSecrets(in);
  EXPECT_EQ(out, nlohmann::json::parse(
                     R"({"ddns":{"password":"******","user":"u"},"list":[{"psk":"******"}],"wan":{"apikey":"******","opts":{"token":"******"}},"key":"******"})"));
}

// Read as the bridge's command tool reads a line: every form it takes as a
// password is masked, and nothing else changes.
TEST(Secrets, CommandPasswords) {
  const std::pair<std::string, std::string> cases[] = {
      {"CascadePasswordSet t1 /PASSWORD:s3cr /TYPE:standard", "CascadePasswordSet t1 /PASSWORD:****** /TYPE:standard"},
      {"CascadePasswordSet t1 /password:s3cr", "CascadePasswordSet t1 /password:******"},
      {"x /PASSWORD=s3cr /TYPE:standard", "x /PASSWORD=****** /TYPE:standard"},
      {"x /PASS:s3cr", "x /PASS:******"},  // a unique prefix names the parameter
      {"x /p:s3cr", "x /p:******"},
      {"x -PASSWORD:s3cr", "x -PASSWORD:******"},
      {"x /PASSWORD:a:b=c", "x /PASSWORD:******"},
      {"x \"/PASSWORD:a b\" /TYPE:standard", "x \"/PASSWORD:******\" /TYPE:standard"},
      {"x /PASSWORD:\"a b\" /TYPE:standard", "x /PASSWORD:****** /TYPE:standard"},
      {"x /PASSWORD:\"a \"\"b c\" /TYPE:standard", "x /PASSWORD:****** /TYPE:standard"},
      {"x \"/PASS\"WORD:a\" b\" /TYPE:standard", "x \"/PASS\"WORD:****** /TYPE:standard"},
      {"x /PASSWORD:\"a b", "x /PASSWORD:******"},
      {"x /PASS\tWORD:s3cr", "x /PASS\tWORD:******"},  // the tool drops tabs
      {"x /PASSWORD s3cr /TYPE:standard", "x /PASSWORD ****** /TYPE:standard"},
      {"x /PASSWORD \"s3 cr\"", "x /PASSWORD ******"},
      {"x /PASSWORD /TYPE:standard", "x /PASSWORD /TYPE:standard"},
      {"x /PASSWORD:", "x /PASSWORD:"},
      {"IPsecEnable /L2TP:yes /PSK:s3cr", "IPsecEnable /L2TP:yes /PSK:******"},
      {"RadiusServerSet r /SECRET:s3cr", "RadiusServerSet r /SECRET:******"},
      // A script: commands split at commas and lines, in brackets.
      {"[CascadeCreate t /SERVER:h:443 /HUB:VPN /USERNAME:u,CascadePasswordSet t /PASSWORD:s3cr /TYPE:standard]",
       "[CascadeCreate t /SERVER:h:443 /HUB:VPN /USERNAME:u,CascadePasswordSet t /PASSWORD:****** /TYPE:standard]"},
      {"[CascadePasswordSet t /TYPE:standard /PASSWORD:s3cr]",
       "[CascadePasswordSet t /TYPE:standard /PASSWORD:******]"},
      {"a /PASSWORD \"x,b s3cr\nc /PASSWORD:s3cr", "a /PASSWORD ******,b s3cr\nc /PASSWORD:******"},
      // Nothing else changes.
      {"CascadeCreate t /SERVER:h:443 /HUB:VPN /USERNAME:u", "CascadeCreate t /SERVER:h:443 /HUB:VPN /USERNAME:u"},
      {"ping -p ff -c 1  host", "ping -p ff -c 1  host"},
      {"a/PASSWORD:x \"quoted / text\"", "a/PASSWORD:x \"quoted / text\""},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MaskCommandPasswords(in), out) << in;

  // Every text of a message, at any depth.
  const auto masked = MaskSecrets(nlohmann::json::parse(
      R"({"BridgeCommand":"[CascadePasswordSet t /PASSWORD:s3cr]","ConnectionName":"t","cmd":["vpncmd","/PASSWORD:s3cr"]})"));
  EXPECT_EQ(
      masked,
      nlohmann::json::parse(
          R"({"BridgeCommand":"[CascadePasswordSet t /PASSWORD:******]","ConnectionName":"t","cmd":["vpncmd","/PASSWORD:******"]})"));
}

// The masker that works on the written text gives what masking the values
// and writing them gives, on values written by the agent's own writer;
// a text that is no JSON gives nothing.
TEST(Secrets, TextMaskerEqualsMaskingTheValues) {
  const char* texts[] = {
      R"({"password":"p1","user":"u"})",
      R"({"PassWord":"x","WEBKEY":1.5,"Token":true,"psk":null,"secret":-2,"apikey":1e300})",  // other letter case,
                                                                                              // every kind
      R"({"a":"say \"hi\" /PASSWORD:s3cr","b":"\\/PASSWORD:x","c":"q\"/p:x\""})",  // escaped quotes and backslashes
      R"({"l":[{"psk":"p"},[["/PASSWORD x"]],"x /PASS=1",3],"o":{"o":{"o":{"token":{"k":"v","key":["a"]}}}}})",
      R"({"key":{"pass":[1,{"pass":"y"}]},"z":"end","zzpass":"last"})",  // a secret last, objects under secret keys
      R"({"ünï":"/PASSWORD:ñé€😀 x","名前":"-psk:秘密","<&>":"a<b>&c /PASSWORD:<&>"})",  // beyond ASCII, escaped by the
                                                                                        // writer
      R"({"ctl":"\u0001\u001f\t\n\r /PASSWORD:\u0002","sep":"\u2028/PASSWORD:\u2029"})",
      R"({"e":{},"f":[],"g":[{}],"h":"","i":0,"j":-0.5,"k":123456789012,"l":1e-7})",
      R"({"BridgeCommand":"[CascadePasswordSet t /PASSWORD:s3cr]","cmd":["vpncmd","/PASSWORD:s3cr"]})",
      R"({"pass\"word":"x","a\\key":"y","\u00e9key":"z"})",  // escapes inside keys
      R"("/PASSWORD:top")",
      R"(["/p:x",null])",
      "null",
      "12",
  };
  for (const char* t : texts) {
    const auto v = nlohmann::json::parse(t);
    const std::string written = WriteJson(v);
    EXPECT_EQ(MaskJsonText(written), WriteJson(MaskSecrets(v))) << written;
  }
  // Bytes that are no UTF-8, which the writer shows as U+FFFD escapes.
  const nlohmann::json bad = {{"a", "x /PASSWORD:\xff\xfe y \xe2\x82"},
                              {"b\xc0", "\xf0\x9f\x98 -p=\xed\xa0\x80"},
                              {"pass\xff", "v"},
                              {"c", "\xef\xbf\xbd /p:1 \xef\xbf\xbd"}};
  EXPECT_EQ(MaskJsonText(WriteJson(bad)), WriteJson(MaskSecrets(bad)));

  // The log line of a message keeps the envelope and masks the data alone.
  DeviceMessage m;
  m.RequestId = "/PASSWORD:r";
  m.Data = {{"password", "p"}, {"cmd", "/PASSWORD:s"}};
  DeviceMessage copy = m;
  copy.Data = MaskSecrets(copy.Data);
  std::size_t at = 0;
  const std::string wire = m.ToJson(at);
  EXPECT_EQ(wire, m.ToJson());
  EXPECT_EQ(wire.substr(0, at) + *MaskJsonText(std::string_view(wire).substr(at, wire.size() - at - 1)) + "}",
            copy.ToJson());

  for (const char* t : {"", "{", R"({"a")", R"({"a":})", R"({"a":1,})", R"([1,])", R"({"a":tru})", R"({"a":01x})",
                        R"({"a":"\x"})", R"({"a":"\u12"})", "\"open", R"({"a":1}})", "[1] 2", R"({1:2})",
                        "{\"a\":\"\x01\"}", R"({"a":-})", R"({"a":1.})", R"({"a":1e})"})
    EXPECT_FALSE(MaskJsonText(t)) << t;
}

}  // namespace
}  // namespace msg
