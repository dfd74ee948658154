/*
 * Exercises the configuration service and its free helpers against a fake device: an in-memory
 * store, a canned system and shell scripts installed under a temporary root. A test calls a
 * handler on the service directly and then takes answers and notifications, in order, from one
 * outgoing channel. Side effects are checked apart from the messages: the store lists its own
 * calls, and the scripts append theirs to a text file, so order and count matter as well as
 * content. The store can also slip in a local user's edit at a chosen point of a read or write.
 * PATH, DEVICE_ROOT and the cloud-connect hook are process-wide, so tests cannot run side by side
 * in one process.
 */
#include "cfg/configHandlers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/agentInfo.h"
#include "cfg/cloudHook.h"
#include "sys/system.h"
#include "syslogger/testing.h"
#include "utils/testing_task.h"
#include "version/version.h"

namespace cfg {
namespace {

namespace fs = std::filesystem;
using msg::MessageState;
using msg::MessageType;
using utils::testing::kLong;
using utils::testing::kShort;

// ------------------------------------------------------------ pure helpers

TEST(Base64, RoundTripsAndRefusesBadInput) {
  // The fourth binary form needs an explicit length, since a plain C string would end at its NUL
  // byte. Its bytes ff fe 00 split into the six-bit groups 63, 63, 56 and 0, which give "//4A" in
  // the standard alphabet.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00", 3), "//4A"}, {"a+b/c?", "YStiL2M/"},
  };
  for (const auto& [plain, encoded] : forms) {
    EXPECT_EQ(base64Encode(plain), encoded);
    auto back = base64Decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
  // Line breaks inside the encoded text are skipped: what is decoded here is "Zm9vYg==".
  EXPECT_EQ(base64Decode("Zm9v\r\nYg==").value_or("?"), "foob");
  // Refused are lengths that are not a multiple of four, too much padding, padding anywhere but at
  // the end, characters outside the alphabet, and the URL form's "-" and "_".
  for (const char* bad : {"Zm9", "Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "Zg=a", "YWJj-_==", "=Zg="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(ConfigDiff, ChangedKeys) {
  // The empty values are there on purpose: a key that held "" and then disappears has not changed.
  const ConfigMap cache = {
      {"lan", {{"ipaddr", "1.1.1.1"}, {"netmask", "255.0.0.0"}}},
      {"web", {{"port", "443"}, {"empty", ""}}},
      {"gone", {{"a", "1"}, {"b", ""}}},
  };
  struct Case {
    std::string name;
    ConfigMap next;
    ChangedKeys want;
  };
  // In "missing and new", lan loses netmask, which had a value, so it is listed. Web loses only
  // "empty", which was "" already, so web does not appear at all. The section "gone" is listed for
  // a but not for b, for the same reason.
  const std::vector<Case> cases = {
      {"same", cache, {}},
      {"value changed", {{"lan", {{"ipaddr", "2.2.2.2"}, {"netmask", "255.0.0.0"}}}, {"web", cache.at("web")},
                         {"gone", cache.at("gone")}},
       {{"lan", {"ipaddr"}}}},
      // A missing key counts as the empty text; keys and sections that are
      // new are not reported.
      {"missing and new", {{"lan", {{"ipaddr", "1.1.1.1"}, {"new", "x"}}}, {"web", {{"port", "443"}}},
                           {"extra", {{"k", "v"}}}},
       {{"lan", {"netmask"}}, {"gone", {"a"}}}},
      {"empty new", {}, {{"lan", {"ipaddr", "netmask"}}, {"web", {"port"}}, {"gone", {"a"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(changedKeys(cache, c.next), c.want) << c.name;
}

// Unlike changedKeys, diff works on whole sections of the newer map: web comes back with port as
// well, although only "added" differs. New sections are included, while one that exists only in
// the cache, such as "old", leaves no trace.
TEST(ConfigDiff, Diff) {
  const ConfigMap cache = {{"lan", {{"ipaddr", "1"}}}, {"web", {{"port", "443"}}}, {"old", {{"k", "v"}}}};
  const ConfigMap next = {
      {"lan", {{"ipaddr", "1"}}},                     // same
      {"web", {{"port", "443"}, {"added", "1"}}},     // a key more
      {"new", {{"k", "v"}}},                          // new section
  };
  const ConfigMap want = {{"web", next.at("web")}, {"new", next.at("new")}};
  EXPECT_EQ(diff(cache, next), want);
  EXPECT_TRUE(diff(cache, cache).empty());
  // A key fewer is a difference too.
  EXPECT_EQ(diff(cache, ConfigMap{{"lan", {}}}), (ConfigMap{{"lan", {}}}));
}

TEST(ConfigLog, SecretsMasked) {
  const nlohmann::json data = {{"web", {{"pass", "c2VjcmV0"}, {"port", "443"}}}, {"ddns", {{"password", "x"}}}};
  const auto shown = loggable(data);
  EXPECT_EQ(shown["web"]["pass"], "******");
  EXPECT_EQ(shown["web"]["port"], "443");
  EXPECT_EQ(shown["ddns"]["password"], "******");
  // The masking is done on a copy, so the message data keeps the value that still has to be
  // processed.
  EXPECT_EQ(data["web"]["pass"], "c2VjcmV0");
  // Absent message data is an empty map.
  EXPECT_EQ(loggable(nlohmann::json(nullptr)), nlohmann::json::object());
}

// ------------------------------------------------------------ fakes

class FakeStore : public ConfigFile {
 public:
  void AddEventHandler(FileEventCallback cb) override {
    std::lock_guard lk(mu);
    handlers.push_back(std::move(cb));
  }
  bool IsCloudConnectEnabled() const override { return cloud; }
  // Takes its snapshot first and runs the hook afterwards, so an edit made by the hook is in the
  // store but not in the map returned. The call is noted before the error check, so failed reads
  // show up in Calls() too.
  utils::Expected<ConfigMap> Read() override {
    std::function<void(FakeStore&)> during;
    ConfigMap read;
    {
      std::lock_guard lk(mu);
      calls.push_back("read");
      if (readError) return utils::Fail(*readError);
      read = data;
      // Taking the hook out makes it fire once. Its edit triggers the watch callbacks, and a read
      // made from there must not run the same hook again.
      during = std::exchange(duringRead, nullptr);
    }
    // A local edit after the settings were dumped, before the read returned.
    if (during) during(*this);
    return read;
  }
  void SetCloudConnectStatus(bool enabled) override { cloud = enabled; }
  // Starting and stopping are only noted. Fire() delivers its event whether or not the watch is
  // running, so tests check the order of the calls instead.
  void StartWatch() override {
    std::lock_guard lk(mu);
    calls.push_back("start");
  }
  void StopWatch() override {
    std::lock_guard lk(mu);
    calls.push_back("stop");
  }
  // A local user's edit while the tool runs: before it applies what it is
  // given (and then overwrites the edit), or after.
  struct DuringWrite {
    // Either may be empty. Both run without the store's lock, because Edit() takes it itself.
    std::function<void(FakeStore&)> before, after;
  };
  // A failed write is noted in calls but not in writes, so writes counts only configurations that
  // were accepted. The write raises no file event of its own; a test that wants one calls Fire().
  utils::Status Write(const ConfigMap& config) override {
    DuringWrite during;
    {
      std::lock_guard lk(mu);
      calls.push_back("write");
      if (writeError) return utils::Fail(*writeError);
      writes.push_back(config);
      // Each write uses up one entry, and later writes run undisturbed. With a single entry, a
      // second write that restores a lost edit is not itself interrupted.
      if (!duringWrites.empty()) {
        during = std::move(duringWrites.front());
        duringWrites.erase(duringWrites.begin());
      }
    }
    if (during.before) during.before(*this);
    {
      std::lock_guard lk(mu);
      // The whole map is replaced, so an edit made by the "before" hook is lost here, while one
      // made by "after" stays.
      data = config;
    }
    if (during.after) during.after(*this);
    return {};
  }
  // Edits the store as a local user would, and lets the watch see it.
  void Edit(const std::string& section, const std::string& key, const std::string& value) {
    {
      std::lock_guard lk(mu);
      data[section][key] = value;
    }
    // The lock has to be released first: a callback may read the store, which takes the same
    // non-recursive mutex.
    Fire(FileEventType::FileModified);
  }

  // Copies the callbacks under the lock and calls them without it, on the caller's thread, so that
  // they can use the store themselves.
  void Fire(FileEventType t) {
    std::vector<FileEventCallback> hs;
    {
      std::lock_guard lk(mu);
      hs = handlers;
    }
    for (auto& h : hs) h(t);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }

  // Held by the methods around the plain fields, but not around hooks or callbacks. Tests reach
  // into the fields without it, so they should do so only while no store call is running.
  std::mutex mu;
  ConfigMap data;
  std::optional<std::string> readError, writeError;
  // Holds the names of the calls in order. StartService() empties it, so the lists that tests
  // expect begin after start-up.
  std::vector<std::string> calls;
  std::vector<ConfigMap> writes;
  std::vector<DuringWrite> duringWrites;       // one per write, in order
  std::function<void(FakeStore&)> duringRead;  // the next read
  std::vector<FileEventCallback> handlers;
  std::atomic<bool> cloud{false};
};

// Supplies the serial number that the tests expect as DeviceId in messages the service sends on
// its own account. The other answers are empty, and nothing is ever sent on the interface channel.
class FakeSystem : public sys::System {
 public:
  std::string GetSerialNumber() const override { return "RL5021340012"; }
  sys::SystemInfo GetSystemInfo() const override { return {}; }
  nlohmann::json GetSystemInfoAsMap() const override { return nlohmann::json::object(); }
  utils::ChanPtr<bool> InterfaceState() override { return utils::MakeChan<bool>(); }
  utils::Status Reboot() override { return {}; }
  utils::Status ResetCellStats() override { return {}; }
};

// Device programs: the password script stores "E:" and the plain text; every
// other program records its call in <root>/calls and exits with the status
// in <root>/rc/<name> (0 when absent); cfgModify prints <root>/cfgout or "1".
constexpr const char* kPasswordScript = R"SH(#!/bin/sh
case "$1" in
  enc) printf 'E:%s' "$2" ;;
  dec) case "$2" in E:*) printf '%s' "${2#E:}" ;; *) exit 1 ;; esac ;;
  *) exit 2 ;;
esac
)SH";

// One text serves each recorded program, as it goes by the name it was called under. Arguments are
// joined with spaces, so a call without any leaves a trailing space ("reboot "), and one argument
// containing a space looks like two. The call is written down before the exit status is chosen, so
// failing calls are recorded as well. The default answer is printed without a line feed, because
// the service accepts only a bare "1".
constexpr const char* kRecorder = R"SH(#!/bin/sh
echo "$(basename "$0") $*" >> "$DEVICE_ROOT/calls"
if [ "$(basename "$0")" = cfgModify ]; then
  if [ -f "$DEVICE_ROOT/cfgout" ]; then cat "$DEVICE_ROOT/cfgout"; else printf 1; fi
fi
exit "$(cat "$DEVICE_ROOT/rc/$(basename "$0")" 2>/dev/null || echo 0)"
)SH";

// Gives each test a device root of its own, a filled store and, after StartService(), a running
// service. Table tests also call TearDown() and SetUp() themselves for each case, and the
// framework calls TearDown() once more at the end, so both must bear being repeated.
class ConfigTest : public ::testing::Test {
 public:  // the case tables' set-up functions reach in
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/cfgsvc.XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("DEVICE_ROOT", root_.c_str(), 1);
    // Copied before PATH is changed, and put back by TearDown(), so repeated set-ups do not pile
    // up one directory after another.
    oldPath_ = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    // Placed first, so that a program looked up by name, here date, is the recorder and the
    // machine's clock is left alone. The old path stays behind it because the scripts need cat and
    // basename.
    setenv("PATH", ((root_ / "pathbin").string() + ":" + oldPath_).c_str(), 1);
    for (auto d : {"vlmr/scripts", "vlmr/bin", "etc/init.d", "usr/bin", "sbin", "rc", "pathbin"})
      fs::create_directories(root_ / d);
    Install("/vlmr/scripts/cryptoPassword.sh", kPasswordScript);
    for (auto p : {"/vlmr/bin/cfgModify", "/usr/bin/pkill", "/sbin/reboot", "/etc/init.d/S83-lighttpd",
                   "/etc/init.d/S79-inadyn-mt", "/pathbin/date"})
      Install(p, kRecorder);
    api::ApiInit();
    // The password is in the form the fake script produces, "E:" and the plain text. The
    // cloudmanaged setting and the store's cloud flag are independent: the flag starts out false
    // although the setting says "true", so a test that needs both has to set both.
    store_->data = {
        {"lan", {{"ipaddr", "192.168.1.1"}, {"netmask", "255.255.255.0"}}},
        {"web", {{"port", "443"}, {"pass", "E:admin"}, {"uname", "admin"}}},
        {"agent", {{"cloudmanaged", "true"}}},
        {"system", {{"name", "rld50"}}},
        {"ppp", {{"apn", "internet"}}},
    };
    VerifyCloudConnect = nullptr;
  }
  void TearDown() override {
    // The service goes first, while the programs, the environment and the hook it may use are
    // still there.
    svc_.reset();
    // Tests put lambdas here that refer to their own local variables, so the hook must not outlive
    // the test or the table case that set it.
    VerifyCloudConnect = nullptr;
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("DEVICE_ROOT");
    fs::remove_all(root_);
  }

  void Install(const std::string& devicePath, const std::string& script) {
    // Joined as text, because fs::path's "/" operator would drop the root when the right-hand side
    // starts with a slash.
    const fs::path p = root_.string() + devicePath;
    // The temporary stream is closed at the end of the statement, so the script is complete before
    // anything runs it. Installing again at the same path replaces the earlier script.
    std::ofstream(p) << script;
    fs::permissions(p, fs::perms::owner_all);
  }
  // The recorder reads this at each call, so it takes effect at once and lasts until the root is
  // removed.
  void SetRc(const std::string& program, int rc) { std::ofstream(root_ / "rc" / program) << rc; }
  // The first recorded call creates the file, so "" means that no recorder has run.
  std::string Calls() {
    std::ifstream in(root_ / "calls");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Reads the store itself and hands the result to Start(). That read is then wiped from the call
  // list. Set failures and read hooks after this, or they hit the start-up read and not the
  // request under test.
  void StartService() {
    svc_ = NewConfig(store_, system_, send_);
    ASSERT_TRUE(svc_->Start(store_->Read()));
    store_->calls.clear();
  }

  // Answers are expected to repeat "req-1", while notifications carry an empty RequestId. Passing
  // nullptr makes a message without data.
  static msg::DeviceMessage Request(MessageType t, nlohmann::json data) {
    msg::DeviceMessage m;
    m.RequestId = "req-1";
    m.DeviceId = "RL5021340012";
    m.Type = t;
    m.Class = std::string(msg::kDeviceMessageClass);
    m.Data = std::move(data);
    return m;
  }
  msg::DeviceMessage Next() {
    auto v = send_->RecvFor(kLong);
    if (!v) {
      // A fatal assertion cannot be used in a function that returns a value. The failure is
      // recorded, and the empty message lets the caller's own checks carry on.
      ADD_FAILURE() << "no message sent";
      return {};
    }
    return std::get<msg::DeviceMessage>(*v);
  }
  // Waits for a short time and takes a message out of the channel if one comes, so it belongs
  // where the expected messages have all been read.
  bool NothingSent() { return !send_->RecvFor(kShort); }
  // The message's state and data.
  static std::pair<MessageState, nlohmann::json> Of(const msg::DeviceMessage& m) { return {m.State, m.Data}; }

  fs::path root_;
  std::string oldPath_;
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  FakeSystem system_;
  utils::ChanPtr<conn::Outgoing> send_ = utils::MakeChan<conn::Outgoing>(64);
  // Declared last and therefore destroyed first, before the store, the system and the channel it
  // was built with.
  std::unique_ptr<Config> svc_;
};

using Msg = std::pair<MessageState, nlohmann::json>;
api::Section Activation(const std::string& key, const std::string& status) {
  return api::Entries{{"key", key}, {"status", status}};
}
nlohmann::json Message(const std::string& text) { return {{"message", text}}; }

// A failed start must leave nothing behind: no callback registered with the store and no further
// read.
TEST_F(ConfigTest, StartLoadsCacheOrFails) {
  auto svc = NewConfig(store_, system_, send_);
  auto r = svc->Start(std::unexpected(utils::Error{"exit status 1"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to read config exit status 1");
  EXPECT_TRUE(store_->handlers.empty());
  // The start-up read is handed in: the service does not read the store again.
  EXPECT_TRUE(store_->Calls().empty());

  store_->readError.reset();
  StartService();
  EXPECT_EQ(store_->handlers.size(), 1u);
  EXPECT_EQ(svc_->GetValue("lan", "ipaddr").value_or("?"), "192.168.1.1");
  // An unknown key and an unknown section give the same error.
  EXPECT_EQ(svc_->GetValue("lan", "nope").error().message, "not found");
  EXPECT_EQ(svc_->GetValue("nope", "ipaddr").error().message, "not found");
}

TEST_F(ConfigTest, GetAnswersManagerForm) {
  StartService();
  svc_->Get(Request(MessageType::GetConfiguration, nullptr));
  auto m = Next();
  EXPECT_EQ(m.Type, MessageType::GetConfigurationResponse);
  EXPECT_EQ(m.RequestId, "req-1");
  EXPECT_EQ(m.State, MessageState::Completed);
  // The password leaves in the manager's form, base64 of the decrypted text, and the check further
  // down shows that the cache still holds "E:admin". The agent's own entry is a plain string
  // beside the sections, so this data is not a pure map of sections.
  nlohmann::json want = {
      {"lan", {{"ipaddr", "192.168.1.1"}, {"netmask", "255.255.255.0"}}},
      {"web", {{"port", "443"}, {"pass", base64Encode("admin")}, {"uname", "admin"}}},
      {"agent", {{"cloudmanaged", "true"}}},
      {"system", {{"name", "rld50"}}},
      {"ppp", {{"apn", "internet"}}},
      {"agentVersion", version::Version},
  };
  EXPECT_EQ(m.Data, want);
  EXPECT_EQ(svc_->GetValue("web", "pass").value_or("?"), "E:admin");
  EXPECT_TRUE(store_->writes.empty());
}

TEST_F(ConfigTest, GetPasswordEdgeCases) {
  // No web section: no password, no error.  A stored form the script cannot
  // decrypt goes out as it is.
  for (const auto& [web, want] : std::vector<std::pair<std::optional<ConfigSection>, nlohmann::json>>{
           {std::nullopt, nullptr},
           {ConfigSection{{"pass", "garbled"}}, nlohmann::json{{"pass", "garbled"}}},
           {ConfigSection{{"port", "80"}}, nlohmann::json{{"port", "80"}}},
       }) {
    store_->data.erase("web");
    if (web) store_->data["web"] = *web;
    // A new service is needed for each case, since the cache is filled from the settings handed in
    // at start-up.
    StartService();
    svc_->Get(Request(MessageType::GetConfiguration, nullptr));
    auto m = Next();
    if (want.is_null()) {
      EXPECT_FALSE(m.Data.contains("web"));
    } else {
      EXPECT_EQ(m.Data["web"], want);
    }
    EXPECT_EQ(m.Data["agentVersion"], version::Version);
  }
}

TEST_F(ConfigTest, PasswordScriptRunsOnlyForANewStoredForm) {
  Install("/vlmr/scripts/cryptoPassword.sh",
          std::string("#!/bin/sh\necho \"$1 $2\" >> \"$DEVICE_ROOT/calls\"\n") + (kPasswordScript + 10));
  ManagerPassword password;
  // Six lookups lead to four script runs. The second "E:a" uses the kept result, "garbled" runs
  // twice because failures are not kept, and the last "E:b" runs nothing: the failures in between
  // did not push out the result for b.
  for (const auto& [stored, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"E:a", "a"}, {"E:a", "a"}, {"E:b", "b"}, {"garbled", std::nullopt}, {"garbled", std::nullopt},
           {"E:b", "b"}}) {
    auto got = password.From(stored);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, want ? std::optional(base64Encode(*want)) : std::nullopt)
        << stored;
  }
  // Failures are tried again; a result is kept until the stored form changes.
  EXPECT_EQ(Calls(), "dec E:a\ndec E:b\ndec garbled\ndec garbled\n");
}

TEST_F(ConfigTest, SetSavesThenReloads) {
  StartService();
  // Covers each kind of entry at once: changed values, a password in the manager's form, an
  // unchanged value beside a new key, and a whole new section.
  svc_->Set(Request(MessageType::SetConfiguration,
                    {{"lan", {{"ipaddr", "10.0.0.1"}, {"netmask", "255.0.0.0"}}},
                     {"web", {{"pass", base64Encode("s3cret")}}},
                     {"system", {{"name", "rld50"}, {"newkey", "x"}}},
                     {"brandnew", {{"k", "v"}}}}));
  auto pending = Next();
  EXPECT_EQ(pending.Type, MessageType::SetConfigurationResponse);
  EXPECT_EQ(pending.State, MessageState::Pending);
  // Marks an answer that another one will follow; the manager must wait for the one without it.
  EXPECT_TRUE(pending.Partial);
  EXPECT_EQ(pending.Data, Message("Configuration saved"));
  auto done = Next();
  EXPECT_EQ(Of(done), Msg(MessageState::Completed, nullptr));
  EXPECT_FALSE(done.Partial);
  EXPECT_TRUE(NothingSent());

  // The first read supplies the settings that the request is laid over, and the second picks up
  // the store's state after the write.
  EXPECT_EQ(store_->Calls(), (std::vector<std::string>{"read", "write", "read"}));
  ASSERT_EQ(store_->writes.size(), 1u);
  const ConfigMap& w = store_->writes[0];
  // The base64 text is decoded and then encrypted by the script, which gives the stored form. The
  // user name was not in the request and comes from the first read, so a partial section does not
  // erase its other keys.
  EXPECT_EQ(w.at("web").at("pass"), "E:s3cret");
  EXPECT_EQ(w.at("web").at("uname"), "admin");
  EXPECT_EQ(w.at("lan").at("ipaddr"), "10.0.0.1");
  EXPECT_EQ(w.at("brandnew").at("k"), "v");
  EXPECT_EQ(svc_->GetValue("web", "pass").value_or("?"), "E:s3cret");
  // LAN signal and web restart once each; the new keys reload nothing.
  EXPECT_EQ(Calls(), "pkill -USR2 ifmgr\nS83-lighttpd restart\n");
}

// Missing data counts as an empty request and goes the whole way: the settings just read are
// written back unchanged, and as no key differs, no program runs.
TEST_F(ConfigTest, SetWithoutDataRewritesTheStore) {
  StartService();
  svc_->Set(Request(MessageType::SetConfiguration, nullptr));
  EXPECT_EQ(Of(Next()), Msg(MessageState::Pending, Message("Configuration saved")));
  EXPECT_EQ(Of(Next()), Msg(MessageState::Completed, nullptr));
  EXPECT_EQ(store_->Calls(), (std::vector<std::string>{"read", "write", "read"}));
  ASSERT_EQ(store_->writes.size(), 1u);
  EXPECT_EQ(store_->writes[0], store_->data);
  EXPECT_EQ(Calls(), "");
}

TEST_F(ConfigTest, SetRebootAnnouncedFirst) {
  StartService();
  // Changing ppp/apn calls for a reboot, while lan/ipaddr on its own would only signal ifmgr.
  // Together they lead to the reboot alone, as the recorded calls show at the end.
  auto req = Request(MessageType::SetConfiguration, {{"ppp", {{"apn", "x"}}}, {"lan", {{"ipaddr", "10.0.0.9"}}}});
  svc_->Set(req);
  EXPECT_EQ(Next().State, MessageState::Pending);
  auto notice = Next();
  EXPECT_EQ(notice.Type, MessageType::RebootNotify);
  EXPECT_EQ(notice.RequestId, "");
  EXPECT_EQ(notice.DeviceId, "RL5021340012");
  EXPECT_EQ(Of(notice), Msg(MessageState::Completed, nullptr));
  // The final answer is sent early, since after a real reboot there may be no chance to send it.
  auto early = Next();
  EXPECT_EQ(early.Type, MessageType::SetConfigurationResponse);
  EXPECT_EQ(early.RequestId, "req-1");
  EXPECT_EQ(Of(early), Msg(MessageState::Completed, nullptr));
  // The reboot command returned: the final answer follows as well.
  EXPECT_EQ(Of(Next()), Msg(MessageState::Completed, nullptr));
  EXPECT_EQ(Calls(), "reboot \n");
}

TEST_F(ConfigTest, SetFailures) {
  struct Case {
    std::string name;
    nlohmann::json data;
    std::function<void(ConfigTest&)> setup;
    bool pendingFirst;  // saved before failing
    std::string message;
    std::vector<std::string> storeCalls = {};  // the request is checked before the store is read
  };
  const std::vector<Case> cases = {
      {"store unreadable",
       {{"lan", {{"ipaddr", "1"}}}},
       [](ConfigTest& t) { t.store_->readError = "exit status 2"; },
       false,
       "Failed to load config exit status 2",
       {"read"}},
      {"number value",
       {{"lan", {{"ipaddr", "10.0.0.2"}}}, {"web", {{"port", 8080.0}}}},
       nullptr,
       false,
       "Invalid data: web/port is not a string"},
      {"null value", {{"lan", {{"ipaddr", nullptr}}}}, nullptr, false, "Invalid data: lan/ipaddr is not a string"},
      {"section not an object", {{"lan", "10.0.0.1"}}, nullptr, false, "Invalid data: lan is not an object"},
      {"data not an object", nlohmann::json::array({1}), nullptr, false, "Invalid data: data is not an object"},
      {"value with a line break",
       {{"lan", {{"ipaddr", "10.0.0.9\nweb/pass=plain"}}}},
       nullptr,
       false,
       "Invalid data: lan/ipaddr contains a line break"},
      {"value with a carriage return",
       {{"lan", {{"ipaddr", "10.0.0.9\r"}}}},
       nullptr,
       false,
       "Invalid data: lan/ipaddr contains a line break"},
      {"key with an equals sign",
       {{"lan", {{"ipaddr=1", "x"}}}},
       nullptr,
       false,
       "Invalid data: \"lan/ipaddr=1\" is not a valid setting name"},
      {"section with a slash",
       {{"web/pass", {{"x", "y"}}}},
       nullptr,
       false,
       "Invalid data: \"web/pass/x\" is not a valid setting name"},
      {"empty key", {{"lan", {{"", "y"}}}}, nullptr, false, "Invalid data: \"lan/\" is not a valid setting name"},
      {"bad base64 password",
       {{"web", {{"pass", "not base64!"}}}},
       nullptr,
       false,
       "Encryption error: failed to encrypt pasword"},
      {"password script fails",
       {{"web", {{"pass", base64Encode("x")}}}},
       [](ConfigTest& t) { t.Install("/vlmr/scripts/cryptoPassword.sh", "#!/bin/sh\nexit 1\n"); },
       false,
       "Encryption error: failed to encrypt pasword"},
      {"write fails",
       {{"lan", {{"ipaddr", "10.0.0.3"}}}},
       [](ConfigTest& t) { t.store_->writeError = "exit status 4"; },
       false,
       "exit status 4",
       {"read", "write"}},
      {"init script fails",
       {{"web", {{"port", "8443"}}}, {"lan", {{"ipaddr", "10.0.0.4"}}}},
       [](ConfigTest& t) { t.SetRc("pkill", 5); },
       true,
       "exit status 5",
       {"read", "write", "read"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already set up once, and each later case follows another. The new store
    // must be in place before SetUp(), which fills it.
    TearDown();
    store_ = std::make_shared<FakeStore>();
    SetUp();
    StartService();
    // Runs after the start, so that an injected failure meets the request and not the start-up
    // read.
    if (c.setup) c.setup(*this);
    svc_->Set(Request(MessageType::SetConfiguration, c.data));
    if (c.pendingFirst) {
      EXPECT_EQ(Next().State, MessageState::Pending);
    }
    auto m = Next();
    EXPECT_EQ(m.Type, MessageType::SetConfigurationResponse);
    EXPECT_EQ(Of(m), Msg(MessageState::Failed, Message(c.message)));
    EXPECT_TRUE(NothingSent());
    EXPECT_EQ(store_->Calls(), c.storeCalls);
    // Only accepted writes are counted, so a case that announces "saved" must have exactly one and
    // the others none.
    EXPECT_EQ(store_->writes.size(), c.pendingFirst ? 1u : 0u);
  }
  // The failing restart stopped the run: the web server was not restarted.
  EXPECT_EQ(Calls(), "pkill -USR2 ifmgr\n");
}

TEST_F(ConfigTest, LocalChangesReported) {
  store_->data["agent"]["cloudmanaged"] = "false";
  StartService();
  auto called = utils::MakeChan<int>(8);
  // The two callbacks send different numbers, so a 2 on the channel would betray the removed one.
  auto id = svc_->AddHandler([called] { called->Send(1); });
  auto other = svc_->AddHandler([called] { called->Send(2); });
  EXPECT_NE(id, other);
  svc_->RemoveHandler(other);

  // Not cloud-managed: nothing is sent, the cache stays as it was.
  store_->data["lan"]["ipaddr"] = "10.1.1.1";
  // The event finds a difference, but the flag is off. Leaving the cache alone matters, because it
  // lets this address still count as changed in the report further down.
  store_->Fire(FileEventType::FileModified);
  EXPECT_TRUE(NothingSent());
  EXPECT_EQ(svc_->GetValue("lan", "ipaddr").value_or("?"), "192.168.1.1");

  store_->cloud = true;
  // Written straight into the data, without an event, so that the test chooses which kind of event
  // reveals the changes.
  store_->data["web"]["pass"] = "E:new";
  store_->data["gps"] = {{"enabled", "1"}};
  // Differences are waiting at this point, yet deletion and renaming do not lead to a report.
  // Creation does, just as modification does.
  store_->Fire(FileEventType::FileDeleted);
  store_->Fire(FileEventType::FileRenamed);
  EXPECT_TRUE(NothingSent());
  store_->Fire(FileEventType::FileCreated);
  auto m = Next();
  EXPECT_EQ(m.Type, MessageType::UpdateConfigurationNotify);
  EXPECT_EQ(m.RequestId, "");
  EXPECT_EQ(m.DeviceId, "RL5021340012");
  EXPECT_EQ(m.State, MessageState::Completed);
  // Holds whole sections, and only those that differ from the cache. The lan address from the
  // unmanaged time is among them, while agent is "false" on both sides and is left out.
  nlohmann::json want = {
      {"lan", {{"ipaddr", "10.1.1.1"}, {"netmask", "255.255.255.0"}}},
      {"web", {{"port", "443"}, {"pass", base64Encode("new")}, {"uname", "admin"}}},
      {"gps", {{"enabled", "1"}}},
      {"agentVersion", version::Version},
  };
  EXPECT_EQ(m.Data, want);
  EXPECT_EQ(called->RecvFor(kLong), std::optional<int>(1));
  EXPECT_EQ(svc_->GetValue("lan", "ipaddr").value_or("?"), "10.1.1.1");

  // Nothing new: no report, no callbacks.
  store_->Fire(FileEventType::FileModified);
  EXPECT_TRUE(NothingSent());
  // Also shows that the removed callback did not run, since its 2 would still be waiting here.
  EXPECT_FALSE(called->RecvFor(kShort));
}

// A local user makes the device cloud-managed again.  The cloud-connect
// control sets the flag only once the service's callback has seen the change
// (it registers later): the cache still catches up with the store, and the
// report carries what changed while the device was not managed.
TEST_F(ConfigTest, ManagedAgainCatchesUp) {
  store_->data["agent"]["cloudmanaged"] = "false";
  StartService();
  store_->Edit("system", "name", "edited");
  EXPECT_TRUE(NothingSent());

  // Edit() fires the event before the next line raises the flag, so the callback runs while the
  // setting already says "true" and the flag still says false.
  store_->Edit("agent", "cloudmanaged", "true");
  store_->cloud = true;
  auto m = Next();
  EXPECT_EQ(m.Type, MessageType::UpdateConfigurationNotify);
  nlohmann::json want = {
      {"agent", {{"cloudmanaged", "true"}}},
      {"system", {{"name", "edited"}}},
      {"agentVersion", version::Version},
  };
  EXPECT_EQ(m.Data, want);
  EXPECT_EQ(svc_->GetValue("agent", "cloudmanaged").value_or("?"), "true");
  EXPECT_EQ(svc_->GetValue("system", "name").value_or("?"), "edited");
}

TEST_F(ConfigTest, OwnWriteNotReported) {
  StartService();
  store_->cloud = true;
  svc_->Set(Request(MessageType::SetConfiguration, {{"system", {{"name", "x"}}}}));
  EXPECT_EQ(Next().State, MessageState::Pending);
  EXPECT_EQ(Next().State, MessageState::Completed);
  // The fake write raises no event, so the one that follows a changed file is fired by hand. The
  // cache already matches the store after the Set, and no difference is found.
  store_->Fire(FileEventType::FileModified);
  EXPECT_TRUE(NothingSent());
}

// A local user edits the store while a SetConfiguration runs: the edit
// survives the whole-configuration write and is reported once, as a local
// change; only the request's own settings win over it, and only they reload.
TEST_F(ConfigTest, SetKeepsLocalEditsMadeMeanwhile) {
  using Edit = std::function<void(FakeStore&)>;
  // Goes through Edit(), so the watch callback hears of it at once; the edit named "unreported"
  // below changes the data silently and can be noticed only by a later read.
  const Edit portEdit = [](FakeStore& s) { s.Edit("web", "port", "8080"); };
  struct Case {
    std::string name;
    Edit beforeSet;                       // before the Set reads the store, not yet reported
    Edit duringRead;                      // while the Set reads the store
    FakeStore::DuringWrite during;        // in the Set's write
    std::optional<ConfigSection> report;  // the web section reported
    std::string port, ipaddr;             // what the store holds at the end
    size_t writes;
  };
  const ConfigSection web = {{"port", "8080"}, {"pass", base64Encode("admin")}, {"uname", "admin"}};
  const Edit unreported = [](FakeStore& s) { s.data["web"]["port"] = "8080"; };
  const Edit lanEdit = [](FakeStore& s) { s.Edit("lan", "ipaddr", "10.9.9.9"); };
  // Runs just after the Set has copied port 8080. The event arrives while the store shows 443, the
  // cached value, and then 8080 is put back without an event. The edit is therefore visible only
  // in what the Set itself read.
  const Edit olderRead = [](FakeStore& s) { s.Edit("web", "port", "443"), s.data["web"]["port"] = "8080"; };
  // The number of writes follows from what the first one contains. For an edit during the read,
  // the Set's copy still has port 443, the edit makes it 8080, and the write puts 443 back, so a
  // second write restores 8080. An edit already in the copy, or made after the write was applied,
  // needs no second write.
  const std::vector<Case> cases = {
      {"no edit", nullptr, nullptr, {}, std::nullopt, "443", "10.0.0.1", 1},
      {"edit not reported yet when the Set reads", unreported, nullptr, {}, web, "8080", "10.0.0.1", 1},
      // The write undoes the edit: written again.
      {"edit while the Set reads", nullptr, portEdit, {}, web, "8080", "10.0.0.1", 2},
      // The watch's read ran before the Set's and shows the value the cache has.
      {"older read beside the Set's", unreported, olderRead, {}, web, "8080", "10.0.0.1", 1},
      {"edit while the tool starts", nullptr, nullptr, {portEdit, nullptr}, web, "8080", "10.0.0.1", 2},
      {"edit after the tool applied the write", nullptr, nullptr, {nullptr, portEdit}, web, "8080", "10.0.0.1", 1},
      // The request wins for its own settings while the write is made; what
      // a local user sets after it is the store's newest value.
      {"request's key, tool starting", nullptr, nullptr, {lanEdit, nullptr}, std::nullopt, "443", "10.0.0.1", 1},
      {"request's key, after the write", nullptr, nullptr, {nullptr, lanEdit}, std::nullopt, "443", "10.9.9.9", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    store_ = std::make_shared<FakeStore>();
    SetUp();
    StartService();
    store_->cloud = true;
    auto called = utils::MakeChan<int>(8);
    svc_->AddHandler([called] { called->Send(1); });
    if (c.beforeSet) c.beforeSet(*store_);
    // The hook works for one read only, and the read in StartService() would have used it up.
    store_->duringRead = c.duringRead;
    store_->duringWrites = {c.during};
    svc_->Set(Request(MessageType::SetConfiguration, {{"lan", {{"ipaddr", "10.0.0.1"}}}}));

    auto m = Next();
    // True only for the last case, where a local edit of the request's own key comes after the
    // write and so remains in the store.
    const bool lanReported = c.ipaddr != "10.0.0.1";
    if (c.report || lanReported) {
      EXPECT_EQ(m.Type, MessageType::UpdateConfigurationNotify);
      EXPECT_EQ(m.RequestId, "");
      EXPECT_EQ(m.DeviceId, "RL5021340012");
      nlohmann::json want = {{"agentVersion", version::Version}};
      if (c.report) want["web"] = *c.report;
      if (lanReported) want["lan"] = {{"ipaddr", c.ipaddr}, {"netmask", "255.255.255.0"}};
      EXPECT_EQ(m.Data, want);
      // The local change is reported ahead of the request's own answers; the message checked next
      // is the "saved" one.
      m = Next();
    }
    EXPECT_EQ(Of(m), Msg(MessageState::Pending, Message("Configuration saved")));
    EXPECT_EQ(Of(Next()), Msg(MessageState::Completed, nullptr));
    EXPECT_TRUE(NothingSent());
    EXPECT_EQ(called->RecvFor(c.report || lanReported ? kLong : kShort).has_value(), c.report || lanReported);

    EXPECT_EQ(store_->writes.size(), c.writes);
    EXPECT_EQ(store_->data["web"]["port"], c.port);
    EXPECT_EQ(store_->data["lan"]["ipaddr"], c.ipaddr);
    // Cache and store must agree at the end; if they did not, the next event would report a
    // difference that is no new edit.
    EXPECT_EQ(svc_->GetValue("web", "port").value_or("?"), c.port);
    EXPECT_EQ(svc_->GetValue("lan", "ipaddr").value_or("?"), c.ipaddr);
    // The web server is the local user's to restart.
    EXPECT_EQ(Calls(), "pkill -USR2 ifmgr\n");
    // The store's watch reports nothing more.
    store_->Fire(FileEventType::FileModified);
    EXPECT_TRUE(NothingSent());
  }
}

TEST_F(ConfigTest, PasswordsNeverLogged) {
  // Created before the service, so that messages logged during start-up are caught too.
  syslogger::testing::CapturedLog log;
  StartService();
  store_->cloud = true;
  // Passwords pass through three paths, each taken once here: the answer to a Get, the request of
  // a Set, and the report of a local change.
  svc_->Get(Request(MessageType::GetConfiguration, nullptr));
  Next();
  svc_->Set(Request(MessageType::SetConfiguration, {{"web", {{"pass", base64Encode("s3cret")}}}}));
  Next();
  Next();
  store_->data["web"]["pass"] = "E:other";
  store_->Fire(FileEventType::FileModified);
  EXPECT_EQ(Next().Type, MessageType::UpdateConfigurationNotify);
  // Destroying the service first makes sure that whatever it logs while ending is in the text.
  svc_.reset();
  const std::string text = log.Text();
  // (The user name "admin" is no secret; its password's forms are.)
  for (const std::string& secret : std::vector<std::string>{"E:admin", base64Encode("admin"), "s3cret",
                                                            base64Encode("s3cret"), "other", base64Encode("other")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
  // The log must contain these lines, or the missing passwords would prove only that nothing was
  // logged.
  for (const char* line : {"GetConfiguration map[]\n", "WSSCONN:GetConfiguration data ", "SetConfiguration received update map[web:map[pass:******]]",
                           "WSSCONN:configData in set configuration is ", "WSSCONN:UpdateConfigurationNotify data "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " not in\n" << text;
  }
  EXPECT_NE(text.find("******"), std::string::npos);
}

// ------------------------------------------------------------ activation

TEST_F(ConfigTest, ActivationKeyNeverLogged) {
  syslogger::testing::CapturedLog log;
  StartService();
  svc_->HandleKeyMessage(
      Request(MessageType::SetActivation, {{"activationKey", "Kx7-act-91"}, {"activationState", "NOT_ACTIVATED"}}));
  EXPECT_EQ(Of(Next()), Msg(MessageState::Completed, nullptr));
  EXPECT_EQ(api::ReadAgentInfo().Activation, Activation("Kx7-act-91", "NOT_ACTIVATED"));  // the file keeps it
  svc_.reset();
  const std::string text = log.Text();
  EXPECT_EQ(text.find("Kx7-act-91"), std::string::npos) << text;
  // Both lines come from the handling of the key, so its absence above means something only if
  // they were logged.
  EXPECT_NE(text.find("Adding Activation Info as: "), std::string::npos) << text;
  EXPECT_NE(text.find("Saving activation info to yaml file "), std::string::npos) << text;
}

TEST_F(ConfigTest, ActivationSignalsAndRecords) {
  StartService();
  svc_->HandleKeyMessage(Request(MessageType::SetActivation,
                                 {{"activationKey", "k1"}, {"activationState", "ACTIVATED"}}));
  auto m = Next();
  EXPECT_EQ(m.Type, MessageType::SetActivationResponse);
  EXPECT_EQ(Of(m), Msg(MessageState::Completed, nullptr));
  // TryRecv does not wait, so the signal has to be there by the time the answer has been read.
  EXPECT_EQ(svc_->GetActivationInfo()->TryRecv(), std::optional<bool>(true));
  EXPECT_EQ(api::ReadAgentInfo().Activation, Activation("k1", "ACTIVATED"));
  // Recording an activation does not touch the configuration store; only the withdrawal does, as
  // the next test shows.
  EXPECT_TRUE(store_->Calls().empty());

  // A key with NOT_ACTIVATED only records the state.
  svc_->HandleKeyMessage(Request(MessageType::SetActivation,
                                 {{"activationKey", "k1"}, {"activationState", "NOT_ACTIVATED"}}));
  EXPECT_EQ(Of(Next()), Msg(MessageState::Completed, nullptr));
  EXPECT_FALSE(svc_->GetActivationInfo()->TryRecv());
  EXPECT_EQ(api::ReadAgentInfo().Activation, Activation("k1", "NOT_ACTIVATED"));
  EXPECT_TRUE(store_->Calls().empty());
  EXPECT_EQ(Calls(), "");
}

TEST_F(ConfigTest, WithdrawalClearsCloudManaged) {
  StartService();
  int verified = 0;
  std::optional<conn::Outgoing> answeredBefore;
  VerifyCloudConnect = [&]() -> utils::Status {
    // The session ends from here on: the answer must already be on its way.
    ++verified;
    // Takes whatever is queued at the moment the hook is called; an empty result would mean that
    // the answer had not been sent yet.
    answeredBefore = send_->TryRecv();
    // The hook fails on purpose: the withdrawal has been answered and still counts as completed.
    return utils::Fail("ignored");
  };
  store_->data.erase("agent");  // the section is added
  svc_->HandleKeyMessage(Request(MessageType::SetActivation,
                                 {{"activationKey", ""}, {"activationState", "NOT_ACTIVATED"}}));
  ASSERT_TRUE(answeredBefore.has_value());
  EXPECT_EQ(Of(std::get<msg::DeviceMessage>(*answeredBefore)), Msg(MessageState::Completed, nullptr));
  EXPECT_EQ(verified, 1);
  // The watch is stopped around the write and started again afterwards.
  EXPECT_EQ(store_->Calls(), (std::vector<std::string>{"read", "stop", "write", "start"}));
  EXPECT_EQ(store_->writes.at(0).at("agent").at("cloudmanaged"), "false");
  // The stored file and the running configuration are changed separately, the latter by this
  // command.
  EXPECT_EQ(Calls(), "cfgModify set agent/cloudmanaged false\n");
  EXPECT_EQ(api::ReadAgentInfo().Activation, Activation("", "NOT_ACTIVATED"));
  // The cache is left as it was.
  EXPECT_EQ(svc_->GetValue("agent", "cloudmanaged").value_or("?"), "true");
}

TEST_F(ConfigTest, ActivationFailures) {
  struct Case {
    std::string name;
    nlohmann::json data;
    std::function<void(ConfigTest&)> setup;
    std::string message;
    std::vector<std::string> storeCalls;
  };
  const nlohmann::json withdraw = {{"activationKey", ""}, {"activationState", "NOT_ACTIVATED"}};
  // The store calls show how far each withdrawal got. "start" follows even when the write or the
  // later command fails, so the watch never stays stopped. Requests without two text values are
  // refused before the store is read.
  const std::vector<Case> cases = {
      {"no state", {{"activationKey", "k"}}, nullptr, "Failed to retreive key and activation status", {}},
      {"numeric key", {{"activationKey", 5.0}, {"activationState", "ACTIVATED"}}, nullptr,
       "Failed to retreive key and activation status", {}},
      {"no data", nullptr, nullptr, "Failed to retreive key and activation status", {}},
      {"store unreadable", withdraw, [](ConfigTest& t) { t.store_->readError = "exit status 1"; },
       "Failed to read config file: exit status 1", {"read"}},
      {"write fails", withdraw, [](ConfigTest& t) { t.store_->writeError = "exit status 2"; },
       "Failed to write to the config file: exit status 2", {"read", "stop", "write", "start"}},
      {"set answers 1 and a line feed", withdraw,
       [](ConfigTest& t) { std::ofstream(t.root_ / "cfgout") << "1\n"; },
       "Failed to update runtime config: Failed to update Cloud mamanaged output: 1\n",
       {"read", "stop", "write", "start"}},
      {"set fails", withdraw, [](ConfigTest& t) { t.SetRc("cfgModify", 3); },
       "Failed to update runtime config: exit status 3", {"read", "stop", "write", "start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    store_ = std::make_shared<FakeStore>();
    SetUp();
    StartService();
    int verified = 0;
    // Has to be set after SetUp(), which clears the hook.
    VerifyCloudConnect = [&]() -> utils::Status {
      ++verified;
      return {};
    };
    if (c.setup) c.setup(*this);
    // A failed request must leave the record as it was and must not call the hook, which would end
    // the session.
    const auto before = api::ReadAgentInfo().Activation;
    svc_->HandleKeyMessage(Request(MessageType::SetActivation, c.data));
    auto m = Next();
    EXPECT_EQ(m.Type, MessageType::SetActivationResponse);
    EXPECT_EQ(Of(m), Msg(MessageState::Failed, Message("Failed to Update activation Info, " + c.message)));
    EXPECT_EQ(store_->Calls(), c.storeCalls);
    EXPECT_EQ(verified, 0);
    EXPECT_EQ(api::ReadAgentInfo().Activation, before);
  }
}

// The record cannot be written (a full or read-only flash; here a directory
// where its replacement is written): the activation fails, and the file
// keeps what it recorded.
TEST_F(ConfigTest, ActivationFailsWhenNotRecorded) {
  // Both an activation and a withdrawal depend on the record being written.
  for (const auto& data : {nlohmann::json{{"activationKey", "k1"}, {"activationState", "ACTIVATED"}},
                           nlohmann::json{{"activationKey", ""}, {"activationState", "NOT_ACTIVATED"}}}) {
    SCOPED_TRACE(data.dump());
    TearDown();
    store_ = std::make_shared<FakeStore>();
    SetUp();
    StartService();
    VerifyCloudConnect = [] { return utils::Status{}; };
    const auto before = api::ReadAgentInfo().Activation;
    // Opening a directory for writing fails for any user, even root, whereas removed write
    // permissions would not stop root.
    fs::create_directory(api::AgentInfoPath() + ".tmp");
    svc_->HandleKeyMessage(Request(MessageType::SetActivation, data));
    auto m = Next();
    EXPECT_EQ(m.Type, MessageType::SetActivationResponse);
    EXPECT_EQ(m.State, MessageState::Failed);
    EXPECT_TRUE(m.Data.value("message", "").starts_with("Failed to Update activation Info, open ")) << m.Data;
    EXPECT_EQ(api::ReadAgentInfo().Activation, before);
  }
}

TEST_F(ConfigTest, RuntimeConfigNeedsBareOne) {
  // The output must be exactly "1": a line feed, nothing at all, or a longer text that merely
  // begins with 1 counts as failure, for setting and for saving alike. The error repeats the
  // output unchanged.
  for (const auto& [out, ok] : std::vector<std::pair<std::string, bool>>{{"1", true}, {"1\n", false}, {"", false},
                                                                         {"0", false}, {"11", false}}) {
    std::ofstream(root_ / "cfgout") << out;
    EXPECT_EQ(updateRuntimeConfig("gps/latitude", "1.5").has_value(), ok) << out;
    auto saved = saveRuntimeConfig();
    EXPECT_EQ(saved.has_value(), ok) << out;
    if (!ok) {
      EXPECT_EQ(saved.error().message, "Failed to save runtime config: " + out);
    }
  }
  // The exit status is looked at as well: here the output is the good "1", but the call still
  // fails, with the status as its message.
  SetRc("cfgModify", 1);
  std::ofstream(root_ / "cfgout") << "1";
  EXPECT_EQ(saveRuntimeConfig().error().message, "exit status 1");
  EXPECT_EQ(updateRuntimeConfig("a/b", "c").error().message, "exit status 1");
  // Searched for as a part, since the file collects the calls of all rounds; the first round's two
  // lines must stand next to each other.
  EXPECT_NE(Calls().find("cfgModify set gps/latitude 1.5\ncfgModify writetofile\n"), std::string::npos);
}

// ------------------------------------------------------------ clock

TEST_F(ConfigTest, SetTime) {
  StartService();
  svc_->HandleSetTime(Request(MessageType::SetTime, {{"date", "2024-03-05"}, {"time", "10:20:30"}}));
  auto m = Next();
  EXPECT_EQ(m.Type, MessageType::SetTimeResponse);
  EXPECT_EQ(Of(m), Msg(MessageState::Completed, nullptr));
  EXPECT_EQ(Calls(), "date -s 2024-03-05 10:20:30\n");

  struct Case {
    nlohmann::json data;
    std::string message;
  };
  // The date is checked before the time, so a message without data is reported as a bad date. Only
  // the type is checked here, not the form of the text.
  for (const auto& c : std::vector<Case>{
           {{{"date", 20240305.0}, {"time", "10:00"}}, "Failed to set the time: invalid date format"},
           {{{"time", "10:00"}}, "Failed to set the time: invalid date format"},
           {{{"date", "2024-03-05"}, {"time", false}}, "Failed to set the time: invalid time format"},
           {nullptr, "Failed to set the time: invalid date format"},
       }) {
    svc_->HandleSetTime(Request(MessageType::SetTime, c.data));
    EXPECT_EQ(Of(Next()), Msg(MessageState::Failed, Message(c.message))) << c.data;
  }
  // Any text is passed on to the date program, which decides by its exit status whether it is a
  // time.
  SetRc("date", 1);
  svc_->HandleSetTime(Request(MessageType::SetTime, {{"date", "bogus"}, {"time", "x"}}));
  EXPECT_EQ(Of(Next()), Msg(MessageState::Failed, Message("Failed to set the time: exit status 1")));
  // Just two lines: the four refused requests never reached the program.
  EXPECT_EQ(Calls(), "date -s 2024-03-05 10:20:30\ndate -s bogus x\n");
}

TEST_F(ConfigTest, SetTimeTakesUtc) {
  // Records the time zone that the program sees instead of its own name, so the expected line
  // starts with TZ.
  Install("/pathbin/date", "#!/bin/sh\necho \"TZ=$TZ $*\" >> \"$DEVICE_ROOT/calls\"\n");
  // A different zone in the test's own environment shows that the call sets UTC itself and does
  // not simply inherit it.
  setenv("TZ", "Europe/Paris", 1);
  EXPECT_TRUE(setTime("2024-03-05", "10:20:30"));
  unsetenv("TZ");
  EXPECT_EQ(Calls(), "TZ=UTC -s 2024-03-05 10:20:30\n");
}

}  // namespace
}  // namespace cfg
