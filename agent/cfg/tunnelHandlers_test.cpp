#include "cfg/tunnelHandlers.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <new>
#include <stdexcept>

#include "api/agentInfo.h"
#include "syslogger/testing.h"

namespace cfg {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A private device tree for the state and agent info files.
struct DeviceDir {
  std::string root;
  DeviceDir() {
    char dir[] = "/tmp/tunnel-cfg-XXXXXX";
    root = ::mkdtemp(dir);
    fs::create_directories(root + "/vlmr/bin");
    ::setenv("DEVICE_ROOT", root.c_str(), 1);
  }
  ~DeviceDir() {
    ::unsetenv("DEVICE_ROOT");
    fs::remove_all(root);
  }
  std::string StatePath() const { return root + "/vlmr/bin/orvo-tunnel.json"; }
  void Write(const std::string& content) const { std::ofstream(StatePath()) << content; }
  std::string Read() const {
    std::ifstream in(StatePath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(ParseOpenTunnel, CommandsKindsAndRefusals) {
  struct Case {
    nlohmann::json data;
    std::vector<std::string> commands;
    bool pdn;
  } ok[] = {
      {{{"ConnectionName", "t"}, {"BridgeCommand", "[a,b]"}}, {"a", "b"}, false},
      {{{"ConnectionName", "t"}, {"BridgeCommand", "a,b"}, {"ConnectionType", "sra"}}, {"a", "b"}, false},
      {{{"ConnectionName", "t"}, {"BridgeCommand", "[[a]]"}, {"ConnectionType", "pdn"}}, {"a"}, true},
      {{{"ConnectionName", "t"}, {"BridgeCommand", "a, b"}}, {"a", " b"}, false},
      {{{"ConnectionName", "t"}, {"BridgeCommand", ""}}, {""}, false},
      {{{"ConnectionName", "t"}, {"BridgeCommand", "[]"}}, {""}, false},
      {{{"ConnectionName", "t"}, {"BridgeCommand", "[a,[b],]"}}, {"a", "[b]", ""}, false},
  };
  for (const auto& c : ok) {
    auto r = parseOpenTunnel(c.data);
    ASSERT_TRUE(r) << c.data.dump() << ": " << r.error().message;
    EXPECT_EQ(r->name, "t");
    EXPECT_EQ(r->commands, c.commands) << c.data.dump();
    EXPECT_EQ(r->pdn, c.pdn) << c.data.dump();
  }
  const nlohmann::json bad[] = {
      {{"BridgeCommand", "a"}},
      {{"ConnectionName", 5}, {"BridgeCommand", "a"}},
      {{"ConnectionName", "t"}},
      {{"ConnectionName", "t"}, {"BridgeCommand", nullptr}},
      {{"ConnectionName", "t"}, {"BridgeCommand", "a"}, {"ConnectionType", 1}},
      nullptr,
  };
  for (const auto& d : bad) {
    auto r = parseOpenTunnel(d);
    ASSERT_FALSE(r) << d.dump();
    EXPECT_TRUE(r.error().message.starts_with("invalid data: ")) << r.error().message;
  }
  auto r = parseOpenTunnel({{"ConnectionName", "t"}, {"BridgeCommand", "a"}, {"ConnectionType", "vpn"}});
  EXPECT_EQ(r.error().message, "invalid data: unrecognized tunnel type");
}

TEST(StateFile, SaveAndLoad) {
  DeviceDir dev;
  stateManager sm;
  // Missing: empty, no error.
  auto s = sm.LoadState();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->CascadeConnections.empty());

  ASSERT_TRUE(sm.SaveState({}));
  EXPECT_EQ(dev.Read(), "{\"CascadeConnections\":null}\n");

  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + 123400us;
  tunnel::State state{{{"a<b>&c", t, false}, {"p", t - 1h, true}}};
  ASSERT_TRUE(sm.SaveState(state));
  const std::string text = dev.Read();
  EXPECT_TRUE(text.starts_with("{\"CascadeConnections\":[{\"Name\":\"a\\u003cb\\u003e\\u0026c\",\"Created\":\"")) << text;
  EXPECT_NE(text.find(".1234"), std::string::npos) << text;  // trailing zeros dropped
  EXPECT_EQ(text.find(".123400"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\"IsPDN\":true}]}\n")) << text;
  EXPECT_FALSE(fs::exists(dev.StatePath() + "~"));
  auto back = sm.LoadState();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, state);
}

TEST(StateFile, TolerantReading) {
  DeviceDir dev;
  stateManager sm;
  struct Case {
    std::string content;
    std::vector<std::string> names;  // empty with ok=false: fails
    bool ok;
  } cases[] = {
      {"{\"cascadeconnections\":[{\"name\":\"x\",\"created\":\"2024-05-01T10:00:00+02:00\",\"ispdn\":true}]}\n", {"x"}, true},
      {"{\"CascadeConnections\":[{\"Name\":\"y\",\"Other\":1}],\"More\":2} trailing {garbage", {"y"}, true},
      {"{\"CascadeConnections\":[]}", {}, true},
      {"", {}, false},
      {"{\"CascadeConnections\":[{\"Name\":", {}, false},
      {"{\"CascadeConnections\":[{\"Name\":1}]}", {}, false},
      {"{\"CascadeConnections\":[{\"Created\":\"yesterday\"}]}", {}, false},
  };
  for (const auto& c : cases) {
    dev.Write(c.content);
    auto s = sm.LoadState();
    ASSERT_EQ(s.has_value(), c.ok) << c.content;
    if (!c.ok) {
      EXPECT_TRUE(s.error().message.starts_with("unable to decode state file: ")) << s.error().message;
      continue;
    }
    std::vector<std::string> names;
    for (const auto& e : s->CascadeConnections) names.push_back(e.Name);
    EXPECT_EQ(names, c.names);
  }
  dev.Write(cases[0].content);
  auto s = sm.LoadState();
  EXPECT_TRUE(s->CascadeConnections[0].IsPDN);
  EXPECT_EQ(s->CascadeConnections[0].Created, std::chrono::system_clock::time_point(std::chrono::seconds(1714550400)));
}

TEST(StateFile, CreationTimes) {
  using std::chrono::system_clock;
  auto created = [](const std::string& when) -> utils::Expected<system_clock::time_point> {
    auto s = decodeState("{\"CascadeConnections\":[{\"Created\":\"" + when + "\"}]}");
    if (!s) return std::unexpected(s.error());
    return s->CascadeConnections.at(0).Created;
  };
  // Beyond what the clock holds (Go's zero time among them): the nearest it holds.
  EXPECT_EQ(created("0001-01-01T00:00:00Z").value(), system_clock::time_point::min());
  EXPECT_EQ(created("9999-12-31T23:59:59.999999999Z").value(), system_clock::time_point::max());
  EXPECT_EQ(created("1677-09-21T00:12:44Z").value(), system_clock::time_point(std::chrono::seconds(-9223372036)));
  // The clock's ends are written and read back.
  tunnel::State ends{{{"old", system_clock::time_point::min(), false}, {"new", system_clock::time_point::max(), true}}};
  EXPECT_EQ(decodeState(stateJson(ends)).value(), ends);
  // Fields are digits only.
  for (const char* bad : {"-999-01-01T00:00:00Z", "2026-01-01T-1:00:00Z", "2026-01-01T10:+5:00Z", "2026-01-01T10:00:-1Z",
                          "2026-01-01T10:00:00+-1:00", " 026-01-01T10:00:00Z"})
    EXPECT_FALSE(created(bad)) << bad;
}

// Creation times carry the local zone's offset of their own moment, also
// beyond 2038, where a 32-bit time_t ends.
TEST(StateFile, CreationTimesInTheLocalZone) {
  using std::chrono::system_clock;
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  auto written = [](long long secs) {
    tunnel::State s{{{"c", system_clock::time_point(std::chrono::seconds(secs)), false}}};
    return stateJson(s);
  };
  const struct {
    long long secs;
    const char* text;
  } cases[] = {
      {1719835200, "2024-07-01T14:00:00+02:00"},
      {1704110400, "2024-01-01T13:00:00+01:00"},
      {2224670400, "2040-06-30T14:00:00+02:00"},
      {2209032000, "2040-01-01T13:00:00+01:00"},
      {4118126400, "2100-07-01T14:00:00+02:00"},
  };
  for (const auto& c : cases) EXPECT_NE(written(c.secs).find(c.text), std::string::npos) << written(c.secs);
  unsetenv("TZ");
  tzset();
}

TEST(StateFile, AFailedSaveLeavesTheOldFile) {
  DeviceDir dev;
  stateManager sm;
  dev.Write("old\n");
  fs::create_directory(dev.StatePath() + "~");  // the temporary name is taken by a directory
  auto r = sm.SaveState({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("cannot create temporary file: ")) << r.error().message;
  EXPECT_EQ(dev.Read(), "old\n");
}

// A save that fails on the way keeps the previous file and leaves no
// temporary behind: on a full flash (a tmpfs of four pages, mounted in a mount
// namespace of this test's own) the write fails; a directory in the way
// fails the rename.
TEST(StateFile, AFailedSaveLeavesNoTemporary) {
  DeviceDir dev;
  stateManager sm;
  const std::string bin = dev.root + "/vlmr/bin";
  const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       ::mount("tmpfs", bin.c_str(), "tmpfs", 0, "size=16k") == 0;
  struct Unmount {
    std::string at;
    ~Unmount() {
      if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{mounted ? bin : ""};
  const tunnel::State state{{{"t1", std::chrono::system_clock::now(), false}}};
  struct Case {
    const char* what;
    std::function<void()> inTheWay, cleared;
    std::string error;
  } cases[] = {
      {"a full flash",
       [&] {
         std::ofstream filler(bin + "/filler");
         const std::string page(4096, 'x');
         for (int i = 0; i < 16 && filler; ++i) filler.write(page.data(), page.size()), filler.flush();
       },
       [&] { fs::remove(bin + "/filler"); },
       "unable to encode state: write " + dev.StatePath() + "~: no space left on device"},
      {"a directory in the way",
       [&] {
         fs::remove(dev.StatePath());
         fs::create_directories(dev.StatePath() + "/x");
       },
       [&] { fs::remove_all(dev.StatePath()); }, "unable to perform atomic rename: rename "},
  };
  for (const auto& c : cases) {
    if (std::string(c.what) == "a full flash" && !mounted) {
      std::cout << "no mount namespace here: the full flash is not tried\n";
      continue;
    }
    SCOPED_TRACE(c.what);
    dev.Write("old\n");
    c.inTheWay();
    auto r = sm.SaveState(state);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    EXPECT_FALSE(fs::exists(dev.StatePath() + "~"));
    if (fs::is_regular_file(dev.StatePath())) {
      EXPECT_EQ(dev.Read(), "old\n");
    }
    c.cleared();
    ASSERT_TRUE(sm.SaveState(state));
    EXPECT_EQ(sm.LoadState().value(), state);
  }
}

// ------------------------------------------------------------ request task

class FakeBridge : public tunnel::Bridge {
 public:
  std::mutex mu;
  std::vector<std::string> calls;  // under mu
  std::size_t Count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
  utils::Status openResult, closeResult;
  utils::ChanPtr<int> gate;  // when set, OpenTunnel waits for a value
  std::function<void()> thrower = [] {};  // called by OpenTunnel and CloseTunnel
  utils::Status CloseAllTunnels() override { return {}; }
  utils::Status CloseTunnel(const std::string& name) override {
    {
      std::lock_guard lk(mu);
      calls.push_back("close " + name);
    }
    thrower();
    return closeResult;
  }
  utils::Expected<bool> IsIdle() override { return true; }
  utils::Status OpenTunnel(const std::string& name, bool pdn, const std::vector<std::string>& commands) override {
    std::string c = "open " + name + (pdn ? " pdn" : " sra");
    for (const auto& s : commands) c += " |" + s;
    {
      std::lock_guard lk(mu);
      calls.push_back(c);
    }
    if (gate) gate->Recv();
    thrower();
    return openResult;
  }
  utils::Status RunCommands(const std::vector<std::string>&) override { return {}; }
  void Stop() override {}
};

struct Handler {
  DeviceDir dev;
  syslogger::testing::CapturedLog log;
  stateManager state;
  FakeBridge* bridge = nullptr;
  utils::ChanPtr<msg::DeviceMessage> sent = utils::MakeChan<msg::DeviceMessage>(100);
  std::unique_ptr<tunnelHandlers> h;

  int failures = 0;  // makings of the bridge that fail first

  explicit Handler(bool withBridge = true, int fail = 0) : failures(fail) {
    api::ApiInit();
    h = std::make_unique<tunnelHandlers>(
        [this](msg::DeviceMessage m) { sent->Send(std::move(m)); }, state,
        [this, withBridge](tunnel::StateManager&) -> utils::Expected<std::unique_ptr<tunnel::Bridge>> {
          if (!withBridge) return utils::Fail("Tunnel bridge is not ready");
          if (failures > 0 && failures--) return utils::Fail("cannot create temporary file: read-only file system");
          auto b = std::make_unique<FakeBridge>();
          bridge = b.get();
          return std::unique_ptr<tunnel::Bridge>(std::move(b));
        });
    dev.Write("{\"CascadeConnections\":[{\"Name\":\"earlier\"}]}\n");
    h->Init();
  }
  msg::DeviceMessage Request(msg::MessageType t, nlohmann::json data, const std::string& id = "r1") {
    msg::DeviceMessage m;
    m.RequestId = id;
    m.DeviceId = "dev1";
    m.Type = t;
    m.Data = std::move(data);
    return m;
  }
  msg::DeviceMessage Answer() {
    auto m = sent->RecvFor(20s);
    EXPECT_TRUE(m);
    return m ? *m : msg::DeviceMessage{};
  }
  std::string OpState() { return api::ReadAgentInfo().TunnelState->at("tunnelOpState"); }
};

TEST(TunnelRequests, OpenAndClose) {
  Handler t;
  EXPECT_EQ(t.dev.Read(), "{\"CascadeConnections\":null}\n");  // the earlier run's state is discarded

  t.h->Handle(t.Request(msg::MessageType::OpenTunnel, {{"ConnectionName", "c1"}, {"BridgeCommand", "[x,y]"}}),
              msg::MessageType::OpenTunnel);
  auto m = t.Answer();
  EXPECT_EQ(m.Type, msg::MessageType::OpenTunnelResponse);
  EXPECT_EQ(m.State, msg::MessageState::Failed);
  EXPECT_EQ(m.RequestId, "r1");
  EXPECT_EQ(m.DeviceId, "dev1");
  EXPECT_EQ(m.Data, nlohmann::json({{"message", "success"}}));
  EXPECT_EQ(t.OpState(), "pending");
  EXPECT_EQ(t.bridge->calls, (std::vector<std::string>{"open c1 sra |x |y"}));

  t.bridge->openResult = utils::Fail("vpncmd error 1");
  t.h->Handle(t.Request(msg::MessageType::OpenTunnel, {{"ConnectionName", "c2"}, {"BridgeCommand", "x"}}),
              msg::MessageType::OpenTunnel);
  EXPECT_EQ(t.Answer().Data["message"], "failed");
  EXPECT_EQ(t.OpState(), "failed");

  // Malformed data: no bridge call, tunnel fields untouched.
  api::UpdateTunnelInfo({{"tunnelOpState", "down"}});
  t.h->Handle(t.Request(msg::MessageType::OpenTunnel, {{"ConnectionName", 1}, {"BridgeCommand", "x"}}),
              msg::MessageType::OpenTunnel);
  EXPECT_EQ(t.Answer().Data["message"], "failed");
  EXPECT_EQ(t.OpState(), "down");
  EXPECT_EQ(t.bridge->calls.size(), 2u);

  t.h->Handle(t.Request(msg::MessageType::CloseTunnel, {{"ConnectionName", "c1"}}), msg::MessageType::CloseTunnel);
  m = t.Answer();
  EXPECT_EQ(m.Type, msg::MessageType::CloseTunnelResponse);
  EXPECT_EQ(m.Data["message"], "success");
  t.bridge->closeResult = utils::Fail("not found");
  t.h->Handle(t.Request(msg::MessageType::CloseTunnel, {{"ConnectionName", "zz"}}), msg::MessageType::CloseTunnel);
  EXPECT_EQ(t.Answer().Data["message"], "failed");
  t.h->Handle(t.Request(msg::MessageType::CloseTunnel, nlohmann::json::object()), msg::MessageType::CloseTunnel);
  EXPECT_EQ(t.Answer().Data["message"], "failed");
  const std::string log = t.log.Text();
  EXPECT_NE(log.find("Tunnel c1 creation successful."), std::string::npos);
  EXPECT_NE(log.find("could not close tunnel: not found"), std::string::npos);
  EXPECT_NE(log.find("Missing connection name."), std::string::npos);
  EXPECT_EQ(t.OpState(), "down");  // CloseTunnel leaves the fields alone
}

TEST(TunnelRequests, WithoutABridgeEveryRequestFails) {
  Handler t(false);
  EXPECT_NE(t.log.Text().find("Failed to create the bridge: Tunnel bridge is not ready"), std::string::npos);
  t.h->Handle(t.Request(msg::MessageType::OpenTunnel, {{"ConnectionName", "c"}, {"BridgeCommand", "x"}}),
              msg::MessageType::OpenTunnel);
  EXPECT_EQ(t.Answer().Data["message"], "failed");
  EXPECT_EQ(t.OpState(), "failed");
  t.h->Handle(t.Request(msg::MessageType::CloseTunnel, {{"ConnectionName", "c"}}), msg::MessageType::CloseTunnel);
  EXPECT_EQ(t.Answer().Data["message"], "failed");
}

// A bridge that could not be made at start (its state not saved on a
// read-only flash) is made at a later request, once it can be.
TEST(TunnelRequests, ABridgeThatFailedAtStartIsMadeLater) {
  Handler t(true, 2);
  EXPECT_NE(t.log.Text().find("Failed to create the bridge: cannot create temporary file"), std::string::npos);
  t.h->Handle(t.Request(msg::MessageType::CloseTunnel, {{"ConnectionName", "c"}}), msg::MessageType::CloseTunnel);
  EXPECT_EQ(t.Answer().Data["message"], "failed");
  EXPECT_EQ(t.bridge, nullptr);
  t.h->Handle(t.Request(msg::MessageType::OpenTunnel, {{"ConnectionName", "c"}, {"BridgeCommand", "x"}}, "r2"),
              msg::MessageType::OpenTunnel);
  auto m = t.Answer();
  EXPECT_EQ(m.RequestId, "r2");
  EXPECT_EQ(m.Data["message"], "success");
  ASSERT_NE(t.bridge, nullptr);
  EXPECT_EQ(t.bridge->calls, (std::vector<std::string>{"open c sra |x"}));
}

// While the task is busy, ten requests wait in the queue and the eleventh
// sender waits until the task takes the next one.
TEST(TunnelRequests, TheQueueHoldsTen) {
  Handler t;
  t.bridge->gate = utils::MakeChan<int>(100);
  auto open = [&](int i) {
    t.h->Handle(t.Request(msg::MessageType::OpenTunnel,
                          {{"ConnectionName", "c" + std::to_string(i)}, {"BridgeCommand", "x"}}, std::to_string(i)),
                msg::MessageType::OpenTunnel);
  };
  open(0);
  for (int i = 0; i < 1000 && t.bridge->Count() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(t.bridge->Count(), 1u);  // the task is busy with the first
  for (int i = 1; i <= 10; ++i) open(i);  // all queued without waiting
  auto eleventhDone = utils::MakeChan<int>(1);
  utils::Thread eleventh("eleventh", [&] {
    open(11);
    eleventhDone->Send(1);
  });
  EXPECT_FALSE(eleventhDone->RecvFor(300ms));  // still waiting for room
  t.bridge->gate->Send(1);                      // the task finishes the first, takes the next
  EXPECT_TRUE(eleventhDone->RecvFor(20s));
  for (int i = 0; i < 11; ++i) t.bridge->gate->Send(1);
  for (int i = 0; i <= 11; ++i) EXPECT_EQ(t.Answer().RequestId, std::to_string(i));
  eleventh.Join();
}

// Whatever the bridge throws fails that request alone: it is answered, and
// the task goes on to the next one.
TEST(TunnelRequests, AnExceptionFailsItsRequestAlone) {
  Handler t;
  struct Case {
    msg::MessageType type;
    std::function<void()> thrower;
    std::string logged;
  } cases[] = {
      {msg::MessageType::OpenTunnel, [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {msg::MessageType::CloseTunnel, [] { throw std::runtime_error("bridge gone"); }, "could not close tunnel: "},
      {msg::MessageType::OpenTunnel, [] { throw 42; }, "unknown exception"},
  };
  int n = 0;
  for (const auto& c : cases) {
    t.bridge->thrower = c.thrower;
    const std::string id = "x" + std::to_string(n++);
    t.h->Handle(t.Request(c.type, {{"ConnectionName", "c"}, {"BridgeCommand", "x"}}, id), c.type);
    auto m = t.Answer();
    EXPECT_EQ(m.RequestId, id);
    EXPECT_EQ(m.Data, nlohmann::json({{"message", "failed"}})) << id;
    EXPECT_NE(t.log.Text().find(c.logged), std::string::npos) << id << "\n" << t.log.Text();
    if (c.type == msg::MessageType::OpenTunnel) {
      EXPECT_EQ(t.OpState(), "failed") << id;
    }
  }
  t.bridge->thrower = [] {};
  t.h->Handle(t.Request(msg::MessageType::OpenTunnel, {{"ConnectionName", "ok"}, {"BridgeCommand", "x"}}, "next"),
              msg::MessageType::OpenTunnel);
  auto m = t.Answer();
  EXPECT_EQ(m.RequestId, "next");
  EXPECT_EQ(m.Data["message"], "success");
}

}  // namespace
}  // namespace cfg
