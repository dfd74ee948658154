// One fuzz entry per parser of outside input.  Besides "does not crash",
// each entry checks the round trips the agent relies on.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <span>

#include "api/agentInfo.h"
#include "cell/cell.h"
#include "cfg/configHandlers.h"
#include "cfg/generator.h"
#include "cfg/parser.h"
#include "conn/conn.h"
#include "conn/url.h"
#include "fuzz/driver.h"
#include "main/msgHandler.h"
#include "msg/json.h"
#include "msg/message.h"
#include "sys/device.h"
#include "sys/ifconfig.h"
#include "sys/osRelease.h"
#include "sys/route.h"
#include "sys/system.h"
#include "syslogger/syslogger.h"

namespace {

using fuzz::Fail;
using fuzz::Register;
using fuzz::Target;

// ------------------------------------------------------------ environment

// A private device tree and a PATH whose tools do nothing, so that handlers
// that run device programs (clock, password script, configuration tool,
// reload scripts) touch nothing of this machine.  Logging goes nowhere but
// every record is still formatted.
struct Environment {
  std::string root;
  Environment() {
    // mkdtemp overwrites the six X in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/agent-fuzz-XXXXXX";
    root = ::mkdtemp(dir);
    ::setenv("DEVICE_ROOT", root.c_str(), 1);
    const std::string bin = root + "/fakebin";
    ::mkdir(bin.c_str(), 0755);
    ::mkdir((root + "/vlmr").c_str(), 0755);
    ::mkdir((root + "/vlmr/bin").c_str(), 0755);
    // PATH is replaced, not extended, so these two names are all that a lookup by bare name can
    // find. Any other tool is reported as missing instead of being taken from this machine.
    for (const char* tool : {"env", "date"}) {
      const std::string path = bin + "/" + tool;
      // The unnamed stream closes at the end of the statement, so the script is complete and no
      // longer open for writing before anything can run it.
      std::ofstream(path) << "#!/bin/sh\nexit 0\n";
      ::chmod(path.c_str(), 0755);
    }
    ::setenv("PATH", bin.c_str(), 1);
    auto logger = std::make_unique<syslogger::LineLogger>();
    // Has to be set before the move below, which leaves logger empty.
    logger->out = std::fopen("/dev/null", "w");
    syslogger::InitLogger("fuzz", std::move(logger), false);
  }
};

// The environment is built on the first call and kept for the whole process. Registering the
// targets therefore creates no directories, and an entry that needs the environment must call this
// before it runs any handler.
const Environment& Env() {
  static const Environment env;
  return env;
}

// ------------------------------------------------------------ manager messages

const std::vector<std::string> kMessageSeeds = {
    R"({"requestId":"r1","deviceId":"RL5021340012","type":"SetConfiguration","@class":"com.velmora.device.messages.DeviceMessage","state":"None","partial":false,"data":{"lan":{"ipaddr":"192.168.2.1","netmask":"255.255.255.0"},"system":{"name":"pump"}}})",
    R"({"requestId":"r2","deviceId":"RL5021340012","type":"SetConfiguration","data":{"web":{"pass":"YWRtaW4="},"gps":{"enabled":"1"}}})",
    R"({"requestId":"r3","type":"SetActivation","data":{"activationKey":"k-123","activationState":"ACTIVATED"}})",
    R"({"requestId":"r4","type":"SetActivation","data":{"activationKey":"","activationState":"NOT_ACTIVATED"}})",
    R"({"requestId":"r5","type":"SetTime","data":{"date":"2026-06-14","time":"13:30:11"}})",
    R"({"requestId":"r6","type":"GetConfiguration","data":null})",
    R"({"RequestID":"r7","TYPE":"Reboot","State":"Completed","Partial":true})",
    R"({"requestId":"r8","type":"ResetCellStats","data":{}})",
    R"({"requestId":"r9","type":"GetStats","data":{"a":[1,2.5,-3e7,true,null,"x\u00e9\ud83d\ude00"]}})",
    R"({"requestId":"r10","type":13,"data":{}})",
    R"([{"a":1}])",
    "null",
    // Nesting as deep as a message of the connection's size limit allows,
    // in arrays and in objects.
    R"({"type":"SetConfiguration","data":{"a":)" + std::string(2020, '[') + std::string(2020, ']') + "}}",
    [] {
      // Each level costs six bytes, five to open and one to close. With 25 bytes in front, the
      // innermost 1 and the last brace, 650 levels give 25 + 3250 + 1 + 650 + 1 = 3927 bytes,
      // which still fits in kMaxMessage.
      std::string s = R"({"type":"SetTime","data":)";
      for (int i = 0; i < 650; ++i) s += R"({"a":)";
      s += "1";
      s += std::string(650, '}');
      return s + "}";
    }(),
};

// Also serves the handlers and agent_info entries. Besides the message's own words it holds text
// at the edges of the format: lone surrogate escapes, bytes that are not valid UTF-8, a number too
// large for a double, and a key spelled with the long s, which Unicode case folding turns into a
// plain s.
const std::vector<std::string> kJsonDict = {
    "{", "}", "[", "]", "\"", ":", ",", "null", "true", "false", "\\u0000", "\\ud800", "\\udc00", "\\\"",
    "\"type\":", "\"data\":", "\"requestId\":", "\"state\":", "\"partial\":", "\"@class\":", "\"\xc5\xbftate\":",
    "\"SetConfiguration\"", "\"SetActivation\"", "\"SetTime\"", "\"Reboot\"", "\"ResetCellStats\"",
    "\"GetConfiguration\"", "\"web\":{\"pass\":\"", "\"activationState\":\"NOT_ACTIVATED\"",
    "\"activationKey\":\"\"", "\"date\":", "\"time\":", "{\"a\":", "[[[[[[[[", "]]]]]]]]", "1e400", "-0.0e-0",
    "\xff", "\xed\xa0\x80", "\xf4\x90\x80\x80", " ", "\t\r\n",
};

// Compares field by field, so a field added to DeviceMessage must be added here too, or the round
// trip check will not notice when it is lost.
bool SameMessage(const msg::DeviceMessage& a, const msg::DeviceMessage& b) {
  return a.RequestId == b.RequestId && a.DeviceId == b.DeviceId && a.Type == b.Type && a.Class == b.Class &&
         a.State == b.State && a.Partial == b.Partial && a.Data == b.Data;
}

// Reads the text first as bare JSON and then as a message. Only a message that was accepted is
// held to the round trip; a refused one has just its partial fields formatted.
void MessageReader(std::string_view text) {
  if (auto v = msg::ReadJson(text)) (void)msg::WriteJson(*v);
  // As the connection's read loop uses it: the fields read before a
  // failure are logged in their plain text form.
  msg::DeviceMessage partial;
  auto m = msg::DeviceMessage::FromJson(text, partial);
  if (!m) {
    (void)partial.TextForm();
    return;
  }
  (void)m->TextForm();
  (void)conn::LoggableJson(*m);
  // What the agent writes back must read as the same message.
  const std::string wire = m->ToJson();
  auto again = msg::DeviceMessage::FromJson(wire);
  if (!again) Fail("written message does not read back: " + again.error().message + " " + wire);
  // Compares the two decoded messages and not the texts, since the first text may differ from the
  // written one in spacing, key order or unknown keys.
  if (!SameMessage(*m, *again)) Fail("written message reads back different: " + wire);
}

// Messages from the manager are at most 4096 bytes (the connection's read
// limit); deeper nesting than that allows is out of reach of the peer.
constexpr std::size_t kMaxMessage = 4096;

// The constant exists so that Register runs during static initialisation. Objects of one source
// file are initialised in the order they are defined, so the seeds and the dictionary must stay
// above the entries that copy them.
const bool kMessageReader = Register(Target{"msg_reader", kMessageSeeds, kJsonDict, kMaxMessage, MessageReader});

// ------------------------------------------------------------ request handlers

// An in-memory store with the router's usual settings.
class FakeStore : public cfg::ConfigFile {
 public:
  // Every new store starts from these values. Handlers also takes them from a fresh store as the
  // old side of its change and difference reports.
  cfg::ConfigMap data = {
      {"system", {{"name", "rld50"}, {"ntpenable", "1"}}},
      {"lan", {{"ipaddr", "192.168.1.1"}, {"netmask", "255.255.255.0"}}},
      {"web", {{"port", "443"}, {"pass", "enc:61646d696e"}, {"uname", "admin"}}},
      {"agent", {{"cloudmanaged", "true"}}},
      {"gps", {{"enabled", "0"}}},
  };
  // The callback is dropped, so a Write to this store is never reported back as a file event.
  void AddEventHandler(cfg::FileEventCallback) override {}
  bool IsCloudConnectEnabled() const override { return true; }
  utils::Expected<cfg::ConfigMap> Read() override { return data; }
  void SetCloudConnectStatus(bool) override {}
  void StartWatch() override {}
  void StopWatch() override {}
  // Replaces the whole configuration, with no merging, and the next Read returns it. It cannot
  // report a failure, so the handlers' paths for a failed write are not reached through this
  // store.
  utils::Status Write(const cfg::ConfigMap& config) override {
    data = config;
    return {};
  }
};

// Stands in for the device. Reboot and ResetCellStats only count their calls and report success,
// so the routing check can see them without anything being restarted or cleared.
class FakeSystem : public sys::System {
 public:
  int reboots = 0;
  int resets = 0;
  std::string GetSerialNumber() const override { return "RL5021340012"; }
  sys::SystemInfo GetSystemInfo() const override { return {}; }
  nlohmann::json GetSystemInfoAsMap() const override { return nlohmann::json::object(); }
  utils::ChanPtr<bool> InterfaceState() override { return utils::MakeChan<bool>(); }
  utils::Status Reboot() override {
    ++reboots;
    return {};
  }
  utils::Status ResetCellStats() override {
    ++resets;
    return {};
  }
};

// Notes which request a handler was given.
class RecordingConfig : public cfg::Config {
 public:
  // Stays empty until a handler runs. The words must match those of ExpectedRoute exactly, as
  // Handlers compares the two as strings.
  std::string called;
  uint64_t AddHandler(cfg::ConfigModifiedCallback) override { return 0; }
  void Get(const msg::DeviceMessage&) override { called = "Get"; }
  utils::ChanPtr<bool> GetActivationInfo() override { return utils::MakeChan<bool>(1); }
  utils::Expected<std::string> GetValue(const std::string&, const std::string&) override {
    return utils::Fail("not found");
  }
  void HandleExecuteCommand(const msg::DeviceMessage&) override { called = "ExecuteCommand"; }
  void HandleFirmwareUpgradeRequest(const msg::DeviceMessage&) override { called = "UpdateFirmware"; }
  void HandleGetLogs(const msg::DeviceMessage&) override { called = "GetLogs"; }
  void HandleKeyMessage(const msg::DeviceMessage&) override { called = "SetActivation"; }
  void HandleSetTime(const msg::DeviceMessage&) override { called = "SetTime"; }
  void HandleTunnelOperation(const msg::DeviceMessage&, msg::MessageType) override { called = "Tunnel"; }
  void InitTunnelHandler() override {}
  void RemoveHandler(uint64_t) override {}
  utils::Status SetGPSState(double, double, std::chrono::sys_seconds) override { return {}; }
  void Set(const msg::DeviceMessage&) override { called = "Set"; }
  utils::Status Start() override { return {}; }
};

// Gives the name RecordingConfig notes for the type, or the word Handlers adds when one of
// FakeSystem's counters has moved.
std::string ExpectedRoute(msg::MessageType t) {
  using T = msg::MessageType;
  switch (t) {
    case T::GetConfiguration: return "Get";
    case T::SetConfiguration: return "Set";
    case T::SetActivation: return "SetActivation";
    case T::SetTime: return "SetTime";
    case T::ExecuteRemoteCommand: return "ExecuteCommand";
    case T::GetLogs: return "GetLogs";
    case T::UpdateFirmware: return "UpdateFirmware";
    // Both types share one handler, which is given the type as its second argument.
    case T::OpenTunnel:
    case T::CloseTunnel: return "Tunnel";
    case T::Reboot: return "reboot";
    case T::ResetCellStats: return "reset";
    // An empty route means that neither the configuration nor the system may be called. A type
    // that gains a handler needs a case here, or its first message fails the check.
    default: return "";
  }
}

// One connection serves all runs, since the router needs a reference to one. Its URL names the
// loopback interface, so even an attempt to connect would stay on this machine.
conn::Conn& Connection() {
  static conn::Conn c("wss://127.0.0.1:9/", utils::TlsConfig(), 5);
  return c;
}

// The configuration a SetConfiguration applies, as the handler reads the
// data (sections of string values only).
cfg::ConfigMap DataAsConfig(const nlohmann::json& data) {
  cfg::ConfigMap out;
  // Data that is null, an array or a plain value counts as an empty configuration.
  if (!data.is_object()) return out;
  for (const auto& [section, keys] : data.items()) {
    if (!keys.is_object()) continue;
    for (const auto& [key, value] : keys.items())
      if (value.is_string()) out[section][key] = value.get<std::string>();
  }
  return out;
}

// Puts one decoded message through three separate checks: the router over recording fakes, the
// real service over a fake store, and the configuration reports over its data. Each check makes
// its own fakes, so neither an earlier check nor an earlier input leaves state in them.
void Handlers(std::string_view text) {
  (void)Env();
  // Text that does not decode is of no interest here; msg_reader covers the failures.
  auto decoded = msg::DeviceMessage::FromJson(text);
  if (!decoded) return;
  const msg::DeviceMessage& req = *decoded;

  // Routing: each type reaches its handler and nothing else.
  {
    RecordingConfig config;
    FakeSystem system;
    // The router is given pointers to the two fakes, which are declared before it and so outlive
    // it.
    agentmain::msgHandler router({&config, &system, nullptr}, Connection());
    router.handleMessage(req);
    // The parts are joined so that a stray extra call shows. A message that reached both Set and
    // Reboot gives "Setreboot", which equals no expected route, and one that reached nothing gives
    // an empty string.
    std::string routed = config.called;
    if (system.reboots) routed += "reboot";
    if (system.resets) routed += "reset";
    if (routed != ExpectedRoute(req.Type))
      Fail("type " + std::string(msg::String(req.Type)) + " routed to '" + routed + "'");
  }

  // The real handlers over a fake store: whatever the data, every request is
  // answered and nothing throws.
  auto store = std::make_shared<FakeStore>();
  FakeSystem system;
  // Declared outside the block below so that the answers can still be read once the service is
  // gone.
  auto out = utils::MakeChan<conn::Outgoing>(64);
  {
    // The service is destroyed at the end of this block, before the answers are counted, so
    // whatever it sends up to then is included.
    cfg::config service(store, system, out);
    if (!service.Start()) Fail("service does not start");
    // Only these three types are carried out by the real service; for the others the routing check
    // above is all. A case added here must also be added to the handled condition below, or a
    // missing answer goes unnoticed.
    switch (req.Type) {
      case msg::MessageType::SetConfiguration: service.Set(req); break;
      case msg::MessageType::SetActivation: service.HandleKeyMessage(req); break;
      case msg::MessageType::SetTime: service.HandleSetTime(req); break;
      default: break;
    }
    (void)service.GetActivationInfo()->TryRecv();
  }
  int answers = 0;
  // TryRecv does not wait: it yields nothing once the channel is empty, and that ends the loop.
  while (auto m = out->TryRecv()) {
    if (std::holds_alternative<msg::DeviceMessage>(*m)) {
      const auto& dm = std::get<msg::DeviceMessage>(*m);
      // A Pending message only reports progress, so a request that got nothing else still counts
      // as unanswered.
      if (dm.State != msg::MessageState::Pending) ++answers;
      (void)dm.ToJson();
    }
  }
  const bool handled = req.Type == msg::MessageType::SetConfiguration ||
                       req.Type == msg::MessageType::SetActivation || req.Type == msg::MessageType::SetTime;
  // One final answer is enough, and further ones are accepted.
  if (handled && answers == 0) Fail("request left unanswered");

  // The change and difference reports over the data as a configuration.
  const cfg::ConfigMap cache = FakeStore().data;
  const cfg::ConfigMap next = DataAsConfig(req.Data);
  const cfg::ChangedKeys changes = cfg::changedKeys(cache, next);
  const cfg::ConfigMap d = cfg::diff(cache, next);
  for (const auto& [section, keys] : d) {
    // A section in the difference must be the new section in full, not just its changed keys. If
    // lan changes only its ipaddr and the new data also gives a netmask, the difference must hold
    // both. A section that the new configuration lacks makes at() throw, which stops the run as
    // well.
    if (next.at(section) != keys) Fail("diff section differs from the new one: " + section);
  }
  (void)cfg::reloadsFor(changes);
  (void)cfg::loggable(req.Data);
}

const bool kHandlers = Register(Target{"handlers", kMessageSeeds, kJsonDict, kMaxMessage, Handlers});

// ------------------------------------------------------------ configuration store

void ConfigDump(std::string_view text) {
  auto parsed = cfg::Parse(text);
  // Refused text ends the run quietly, as only a parsed configuration has a round trip to check.
  if (!parsed) return;
  // The generated lines of a parsed configuration parse back to it.
  const cfg::GeneratedLines lines = cfg::Generate(*parsed);
  // The two parts are joined with nothing between them, so the public lines must end in a newline
  // whenever private ones follow, or two lines would run together.
  auto again = cfg::Parse(lines.publicLines + lines.privateLines);
  if (!again) Fail("generated lines do not parse: " + again.error().message);
  if (*again != *parsed) Fail("generated lines parse to another configuration");
}

// The second seed has blanks around the names, an empty section name, a second slash and an empty
// value; the third is a line with no separator at all.
const bool kConfigDump = Register(Target{
    "cfg_dump",
    {"system/name=rld50\nsystem/description=Pump station 4\nlan/ipaddr=192.168.1.1\nweb/port=443\n\n"
     "agent/cloudmanaged=true\nweb/pass=enc:61646d696e\nweb/uname=admin\n",
     "  a /b = c=d \n/k=v\nx/y/z=\n", "nokey\n"},
    {"/", "=", "\n", " ", "\t", "\r", "web/pass=", "web/uname=", "\v", "\f"},
    8192,
    ConfigDump});

// ------------------------------------------------------------ system files and tools

const bool kOsRelease = Register(Target{
    "os_release",
    {"# Release information of the router firmware\nNAME=\"Velmora RLD50\"\nVERSION_ID=\"4.2\"\n"
     "MAJOR_VER=\"4\"\nBUILD_TYPE='r'\nHOME_URL=`http://x/`\nA=\"\\x41\\101\\u00e9\\U0001F600\\n\"\n"},
    {"=", "\"", "'", "`", "\\", "\\x", "\\u", "\\U", "\\0", "\\377", "\\400", "#", "\n", "\\ud800", "\\U00110000"},
    4096,
    [](std::string_view text) {
      (void)sys::ParseOsRelease(text);
      (void)sys::UnquoteLiteral(text);
    }});

// The seeds include a number that fits a double but not a float, whose largest value is about
// 3.4e38, and one that is not a number.
const bool kUptime = Register(Target{"uptime",
                                     {"350735.47 1371155.38\n", "12.5 20.1\n", "1e39 1\n", "nan 1\n"},
                                     {" ", ".", "e", "-", "inf", "nan", "0x1p99", "\n"},
                                     256,
                                     [](std::string_view text) { (void)sys::ParseUptime(text); }});

// There is no seed text, so the labels in the dictionary are what helps inputs take the shape of
// the tool's output. The long number is beyond 64 bits.
const bool kIfconfig = Register(Target{
    "ifconfig",
    {},
    {"HWaddr ", "inet addr:", " Mask:", " RX packets:", "errors:", " TX packets:", " RX bytes:", " TX bytes:",
     "RUNNING", "LOOPBACK", "\n\n", "eth0 ", "99999999999999999999"},
    16384,
    [](std::string_view text) { (void)sys::ParseIfconfig(text); }});

const bool kRoute = Register(Target{
    "route",
    {"Kernel IP routing table\nDestination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
     "0.0.0.0         10.64.12.1      0.0.0.0         UG    0      0        0 wwan0\n"},
    {" ", "\n", "0.0.0.0", "UG", "wwan0", "UHGRDMAC!"},
    16384,
    [](std::string_view text) { (void)sys::ParseRouteTable(text); }});

// ------------------------------------------------------------ cellular

const bool kUsage = Register(Target{
    "usage",
    {"1699999940\n734003200\n52428800\n8839211\n1203344\n10485760\n31457280\n1699999000\n2\n",
     " 7\nabc\n99999999999999999999\n-99999999999999999999\n5\r\n\n"},
    {"\n", "-", "+", "9223372036854775807", "-9223372036854775808", "99999999999999999999"},
    1024,
    [](std::string_view text) {
      // The second argument is a constant and not the clock, so it cannot make the same input
      // behave differently from one run to the next.
      const auto d = cell::ParseLinkDetails(text, 1'700'000'000);
      (void)cell::ParseInt64(text);
      // Left at its defaults so that only the link details vary. The shared_stat entry does the
      // opposite, varying the record and keeping the link details at their defaults.
      sys::RldSharedStat shared;
      (void)msg::WriteJson(cell::MakeCellData(shared, d).ToJson());
    }});

// The full-size seeds set every bit of the record to zero and then to one, and "LTE" is a record
// cut short. The zero bytes need the count constructor, because a plain literal would end at its
// first NUL.
const bool kSharedStat = Register(Target{
    "shared_stat",
    {std::string(sys::sharedStatSize, '\0'), std::string(sys::sharedStatSize, '\xff'), "LTE"},
    {std::string(16, '\0'), "LTE", "Carrier", "\xff\xff\xff\x7f"},
    512,
    [](std::string_view bytes) {
      // The span only looks at the input's bytes and copies none, and viewing chars as unsigned
      // bytes is allowed by the language.
      const auto s = sys::DecodeSharedStat(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      const auto c = cell::MakeCellData(s, cell::LinkDetails{});
      (void)msg::WriteJson(c.ToJson());
      (void)sys::TrimZeros(s.DeviceStats.SerialNoOWL);
      (void)sys::TrimZeros(s.DeviceStats.RadioFwVer);
    }});

// ------------------------------------------------------------ agent info file

void AgentInfo(std::string_view text) {
  const std::string path = api::AgentInfoPath();
  (void)Env();
  {
    // Truncation removes what a longer earlier input left behind, and binary mode keeps the bytes
    // as they are. The block closes the file, and so flushes it, before ReadAgentInfo runs.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // The result is not tested for failure, so a record read from malformed text goes through the
  // round trip too.
  const api::AgentFileInfo r = api::ReadAgentInfo();
  // The file the agent writes from a record reads back as that record.
  if (!r.storeOnDevice()) return;
  // By now the stored record has replaced the fuzzed text, so this reads the agent's own output.
  // The records are compared and not the texts, whose layout may differ.
  const api::AgentFileInfo again = api::ReadAgentInfo();
  if (again.Connection != r.Connection || again.Activation != r.Activation ||
      again.RemoteCommands != r.RemoteCommands || again.TunnelState != r.TunnelState)
    Fail("stored agent info reads back different");
  (void)r.Compact();
}

// The second seed spells known keys in another case, gives one of them an array and adds an
// unknown key.
const bool kAgentInfo = Register(Target{
    "agent_info",
    {"{\n  \"Connection\": {\n    \"state\": \"connected\"\n  },\n  \"Activation\": {\n    \"key\": \"k\",\n"
     "    \"status\": \"ACTIVATED\"\n  },\n  \"RemoteCommands\": null,\n  \"TunnelState\": {}\n}",
     R"({"connection":{"a":1},"ACTIVATION":[],"x":{"y":"z"}})"},
    kJsonDict,
    4096,
    AgentInfo});

// ------------------------------------------------------------ manager URL

const bool kUrl = Register(Target{
    "url",
    {"wss://manager.example:443/ws/device?x=1#f", "ws://[fe80::1%25eth0]:80/", "wss://user:pw@host/",
     "wss://h%41st/", "//a/b", "a:b", "wss://[::1"},
    {"://", "wss", "ws", "[", "]", "%", "%25", "%zz", "@", ":", "/", "?", "#", "\x7f", "\x01"},
    1024,
    [](std::string_view text) {
      const std::string s(text);
      (void)conn::ValidateUrl(s);
      // HostPort is called only on a URL that parsed. The verdicts of the two functions are not
      // compared with each other.
      if (auto u = conn::ParseWsUrl(s)) (void)u->HostPort();
    }});

}  // namespace
