// The log-file list, the session URL and GetFile transfers served in
// process (the wire side is in tests/system/test_files.py).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "avro/registry.h"
#include "files/fileUploader.h"
#include "files/handler.h"
#include "files/logFiles.h"
#include "files/outputs.h"
#include "files/partWriter.h"
#include "schema/schema.h"
#include "sys/system.h"
#include "syslogger/testing.h"

namespace files {
namespace {

namespace fs = std::filesystem;

// ------------------------------------------------------------- log files

class FakeStore : public cfg::ConfigFile {
 public:
  void AddEventHandler(cfg::FileEventCallback cb) override { handlers.push_back(std::move(cb)); }
  bool IsCloudConnectEnabled() const override { return false; }
  utils::Expected<cfg::ConfigMap> Read() override {
    if (fail) return utils::Fail("cfgModify: exit status 1");
    return config;
  }
  void SetCloudConnectStatus(bool) override {}
  void StartWatch() override {}
  void StopWatch() override {}
  utils::Status Write(const cfg::ConfigMap&) override { return {}; }
  void Changed() {
    for (auto& h : handlers) h(cfg::FileEventType::FileModified);
  }

  cfg::ConfigMap config;
  bool fail = false;
  std::vector<cfg::FileEventCallback> handlers;
};

std::vector<std::string> Paths() {
  std::vector<std::string> out;
  for (const auto& f : ListLogFiles()) out.push_back(f.Path());
  return out;
}

TEST(LogFiles, CountFollowsTheSettingAndBadValuesKeepIt) {
  struct Reset {
    ~Reset() { SetLogNumFilesForTest(0); }
  } reset;
  SetLogNumFilesForTest(0);
  EXPECT_EQ(Paths(), std::vector<std::string>{"/vlmr/logs/messages"});

  FakeStore store;
  store.config["module"]["lognumfiles"] = "3";
  InitLogFiles(store, store.Read());
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/vlmr/logs/messages.2", "/vlmr/logs/messages.1",
                                               "/vlmr/logs/messages.0", "/vlmr/logs/messages"}));
  using Change = std::function<void()>;
  for (const Change& change : {Change([&] { store.config["module"]["lognumfiles"] = "x1"; }),
                               Change([&] { store.config["module"]["lognumfiles"] = ""; }),
                               Change([&] { store.config["module"].erase("lognumfiles"); }),
                               Change([&] { store.config.erase("module"); }), Change([&] { store.fail = true; })}) {
    change();
    store.Changed();
    EXPECT_EQ(LogNumFiles(), 3);
  }
  store.fail = false;
  store.config["module"]["lognumfiles"] = "1";
  store.Changed();
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/vlmr/logs/messages.0", "/vlmr/logs/messages"}));
  // A count no device keeps would make a list larger than its memory.
  store.config["module"]["lognumfiles"] = "200000000";
  store.Changed();
  ASSERT_EQ(LogNumFiles(), 1000);
  EXPECT_EQ(Paths().front(), "/vlmr/logs/messages.999");
}

TEST(SessionUrlTest, IdsAreQueryEscaped) {
  EXPECT_EQ(SessionUrl("wss://m:8443/x/files", "RL5021340012", "0c6f-44a1_b.~"),
            "wss://m:8443/x/files?clientId=RL5021340012&streamId=0c6f-44a1_b.~");
  EXPECT_EQ(SessionUrl("wss://m/files", "a&b", "s 1#\r\nHost: x"),
            "wss://m/files?clientId=a%26b&streamId=s+1%23%0D%0AHost%3A+x");
}

// ------------------------------------------------------------- transfers

// The envelopes written, decoded back; optionally failing from the n-th.
class Collect : public avro::MessageWriter {
 public:
  utils::Status Write(const avro::Message& m) override {
    if (failFrom >= 0 && static_cast<int>(sent.size()) >= failFrom) return utils::Fail("broken pipe");
    sent.push_back(*avro::NewMessage(*m.ToBytes()));
    if (!sent.back().IsPartial() && !watched.empty()) watchedAtFinal = fs::exists(watched);
    return {};
  }
  std::string Data() const {
    std::string d;
    for (const auto& m : sent)
      if (m.IsPartial()) d += avro::RecordReader(*m.Body().value()).GetByteArray("filePart");
    return d;
  }
  std::string Error() const { return avro::RecordReader(*sent.back().Body().value()).GetString("error"); }
  std::vector<avro::Message> sent;
  int failFrom = -1;
  fs::path watched;  // whether it exists when the final answer is written
  bool watchedAtFinal = false;
};

class Transfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(schema::Initialize()); }
  void SetUp() override {
    root = fs::temp_directory_path() / ("files-test-" + std::to_string(::getpid()));
    fs::create_directories(root / "vlmr/logs");
    ::setenv("DEVICE_ROOT", root.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DEVICE_ROOT");
    fs::remove_all(root);
  }
  void Write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  void Get(avro::Hash fields, std::string capture = "") {
    auto req = avro::NewMessageBuilder()->SequenceID("q").SetSource("m").BodyFrom(kGetFile, fields).Build();
    ASSERT_TRUE(req);
    auto handler = NewHandler("SN1", GetFileEnv{[this] { ++signals; }, [capture] { return capture; }});
    ASSERT_TRUE(handler->registry->HandleRequest(*req, out));
  }

  fs::path root;
  Collect out;
  int signals = 0;
};

TEST_F(Transfer, CaptureFileIsDeletedOnlyOnceItWentOutWhole) {
  const std::string pcap(9000, 'p');
  Write(root / "vlmr/logs/cap.pcap", pcap);
  out.failFrom = 1;  // the second part cannot be sent
  Get({{"streamId", "s"}, {"target", "GATEWAY_PACKET_CAPTURE_LOGS"}}, "cap.pcap");
  EXPECT_EQ(signals, 1);
  EXPECT_TRUE(fs::exists(root / "vlmr/logs/cap.pcap"));

  // A manager that looks as soon as it has the final answer finds it gone.
  out = Collect();
  out.watched = root / "vlmr/logs/cap.pcap";
  out.watchedAtFinal = true;
  Get({{"streamId", "s"}, {"target", "GATEWAY_PACKET_CAPTURE_LOGS"}}, "cap.pcap");
  EXPECT_EQ(out.Data(), pcap);
  EXPECT_EQ(out.sent.size(), 4u);  // 4096, 4096, 808, final
  EXPECT_FALSE(out.watchedAtFinal);
  EXPECT_FALSE(fs::exists(root / "vlmr/logs/cap.pcap"));

  // Gone now: the open failure is answered and nothing else is deleted.
  Write(root / "vlmr/logs/messages", "keep");
  out = Collect();
  Get({{"streamId", "s"}, {"target", "GATEWAY_PACKET_CAPTURE_LOGS"}}, "cap.pcap");
  EXPECT_TRUE(out.Error().starts_with("cannot open file: open " + (root / "vlmr/logs/cap.pcap").string()))
      << out.Error();
  EXPECT_TRUE(fs::exists(root / "vlmr/logs/messages"));
}

TEST_F(Transfer, LogStreamNeedsTheScript) {
  Get({{"streamId", "s"}, {"target", "GATEWAY_LOGS"}});
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_TRUE(out.Error().starts_with("Cannot open logs: ")) << out.Error();

  Write(root / "vlmr/scripts/logFunctions.sh", "#!/bin/sh\necho script\n");
  fs::permissions(root / "vlmr/scripts/logFunctions.sh", fs::perms::owner_all);
  Write(root / "vlmr/logs/messages.0", "zero\n");
  Write(root / "vlmr/logs/messages", "now\n");
  SetLogNumFilesForTest(2);  // messages.1 is missing
  out = Collect();
  Get({{"streamId", "s"}, {"target", "GATEWAY_LOGS"}, {"compressed", true}});
  SetLogNumFilesForTest(0);
  std::string gz = out.Data();
  char plain[256];
  uLongf n = sizeof plain;
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(gz.data());
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(plain);
  z.avail_out = static_cast<uInt>(n);
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(std::string(plain, z.total_out), "script\nzero\nnow\n");
  inflateEnd(&z);
}

TEST_F(Transfer, AnExceptionFailsItsRequestAlone) {
  Write(root / "f", "abc");
  auto handler = NewHandler("SN1", GetFileEnv{nullptr, []() -> std::string { throw std::bad_alloc(); }});
  auto request = [](avro::Hash fields) {
    return *avro::NewMessageBuilder()->SequenceID("q").SetSource("m").BodyFrom(kGetFile, fields).Build();
  };
  ASSERT_TRUE(
      handler->registry->HandleRequest(request({{"streamId", "s"}, {"target", "GATEWAY_PACKET_CAPTURE_LOGS"}}), out));
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.Error(), "std::bad_alloc");
  out = Collect();
  ASSERT_TRUE(handler->registry->HandleRequest(request({{"streamId", "s"}, {"path", (root / "f").string()}}), out));
  EXPECT_EQ(out.Data(), "abc");
}

// The parts are encoded without records: byte for byte what the envelope
// builder gives, for part lengths on both sides of each length-prefix size
// (one byte below 64, two from 64, three from 8192) and of the part size,
// and for ids and sources of every prefix size.
TEST_F(Transfer, PartFramesAreTheBuildersBytes) {
  const std::string sid64(64, 's'), src200(200, 'm');
  for (size_t n : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(4095), size_t(4096), size_t(4097), size_t(8191),
                   size_t(8192), size_t(1) << 20}) {
    for (auto [seq, source, sid] : {std::tuple<std::string, std::string, std::string>{"q", "SN1", "s"},
                                    {"", "", ""},
                                    {avro::NewUUID(), src200, sid64}}) {
      std::string part(n, '\0');
      for (size_t i = 0; i < n; ++i) part[i] = static_cast<char>(i * 7 + n);
      auto built = avro::NewMessageBuilder()
                       ->Partial()
                       .BodyFrom(kGetFileResponse, {{"streamId", sid}, {"filePart", avro::Bytes{part}}})
                       .SequenceID(seq)
                       .SetSource(source)
                       .BuildBytes();
      ASSERT_TRUE(built);
      avro::PartialFrames frames(seq, source, kGetFileResponse);
      EXPECT_EQ(EncodePart(frames, PartBodyHead(sid), part), *built)
          << "part of " << n << " bytes, source of " << source.size();
    }
  }
}

TEST_F(Transfer, BrokenConnectionStopsTheCopy) {
  Write(root / "big", std::string(100000, 'b'));
  out.failFrom = 3;
  Get({{"streamId", "s"}, {"path", (root / "big").string()}});
  // Three parts went out; the fourth failed, the error answer could not go.
  EXPECT_EQ(out.sent.size(), 3u);
  EXPECT_TRUE(fs::exists(root / "big"));
}

// Compressed forms are sent by a task of their own: whatever the form, the
// bytes arrive whole and in order, and a connection that breaks stops the
// compression (nothing waits for room that never comes).
TEST_F(Transfer, CompressedFormsArriveWholeAndStopWhenTheConnectionBreaks) {
  std::string data;
  uint32_t x = 1;
  for (int i = 0; i < 600000; ++i) {  // half noise, half text: many parts of odd sizes
    x = x * 1103515245 + 12345;
    data += (i / 4096) % 2 ? static_cast<char>(x >> 24) : "line of text\n"[i % 13];
  }
  Write(root / "big", data);
  Get({{"streamId", "s"}, {"path", (root / "big").string()}, {"compressed", true}});
  std::string gz = out.Data();
  std::string plain(data.size() + 1, '\0');
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(gz.data());
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(plain.data());
  z.avail_out = static_cast<uInt>(plain.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  plain.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_TRUE(plain == data) << plain.size() << " bytes of " << data.size();
  EXPECT_FALSE(out.sent.back().IsPartial());

  for (bool archived : {false, true}) {
    out = Collect();
    out.failFrom = 3;
    Get({{"streamId", "s"}, {"path", (root / "big").string()}, {"compressed", true}, {"archived", archived}});
    EXPECT_EQ(out.sent.size(), 3u) << "archived " << archived;
  }
}

// ------------------------------------------------------------- sessions

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SerialOnly : public sys::System {
 public:
  std::string GetSerialNumber() const override { return "SN1"; }
  sys::SystemInfo GetSystemInfo() const override { return {}; }
  nlohmann::json GetSystemInfoAsMap() const override { return {}; }
  utils::ChanPtr<bool> InterfaceState() override { return utils::MakeChan<bool>(0); }
  utils::Status Reboot() override { return {}; }
  utils::Status ResetCellStats() override { return {}; }
};

// The manager's end of one file stream connection on loopback, without
// TLS.  Its receive window is small, so what the agent writes waits for
// what this end reads: reading slowly makes a slow link, not reading makes
// a manager that stalls.
class FilesPeer {
 public:
  FilesPeer() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::receive_buffer_size(16384));
    acceptor_.bind(ep);
    acceptor_.listen();
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/files"; }

  // Takes the agent's connection and its opening handshake.
  bool Accept() {
    tcp::socket sock(io_);
    bool accepted = false;
    acceptor_.async_accept(sock, [&](beast::error_code ec) { accepted = !ec; });
    io_.restart();
    io_.run_for(20s);
    if (!accepted) return false;
    ws_.emplace(std::move(sock));
    ws_->read_message_max(1 << 20);
    return !run([&](auto done) { ws_->async_accept(done); });
  }
  void Send(const std::string& bytes) {
    ws_->binary(true);
    ASSERT_FALSE(run([&](auto done) { ws_->async_write(asio::buffer(bytes), done); }));
  }
  // The next envelope; none once the connection ended.
  std::optional<avro::Message> Read() {
    beast::flat_buffer buf;
    if (run([&](auto done) { ws_->async_read(buf, done); })) return std::nullopt;
    auto m = avro::NewMessage(beast::buffers_to_string(buf.data()));
    if (!m) return std::nullopt;
    return std::move(*m);
  }

 private:
  using tcp = asio::ip::tcp;
  // Runs one operation to its end; a bound keeps a test that goes wrong
  // from hanging.
  template <class Start>
  beast::error_code run(Start start) {
    beast::error_code result = asio::error::timed_out;
    start([&](beast::error_code ec, auto&&...) { result = ec; });
    io_.restart();
    if (io_.run_for(60s) == 0 || !io_.stopped()) {
      ws_->next_layer().close();
      io_.restart();
      io_.run();
    }
    return result;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
};

// One session of the real service against a FilesPeer, with short limits.
class StreamSession : public Transfer {
 public:
  static constexpr auto kIdle = 2s;

  void Open(SessionTimes times = {10s, kIdle, 5s}) {
    uploader = NewFileUploader(peer->Url(), answers, serial, utils::TlsConfig(), nullptr, times);
    std::thread open([&] { uploader->OpenSession(MainRequest(msg::MessageType::OpenFileStreamSession)); });
    ASSERT_TRUE(peer->Accept());
    open.join();
    ASSERT_EQ(std::get<msg::DeviceMessage>(*answers->Recv()).State, msg::MessageState::Completed);
  }
  msg::DeviceMessage MainRequest(msg::MessageType type) {
    msg::DeviceMessage m;
    m.RequestId = "r";
    m.Type = type;
    m.Data = {{"streamId", "st"}};
    return m;
  }
  // Asks for `size` bytes of a file; gives them as the peer should receive them.
  std::string Fetch(size_t size) {
    std::string data(size, '\0');
    uint32_t x = 7;
    for (auto& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    Write(root / "big", data);
    peer->Send(*avro::NewMessageBuilder()
                    ->SequenceID("q")
                    .SetSource("manager")
                    .BodyFrom(kGetFile, {{"streamId", "s"}, {"path", (root / "big").string()}})
                    .BuildBytes());
    return data;
  }
  // Reads the answers, pausing between reads, while `more` holds and the
  // connection lasts; gives the file's bytes received.
  std::string ReadSlowly(const std::function<bool()>& more) {
    while (more()) {
      auto m = peer->Read();
      if (!m) {
        ended = true;
        break;
      }
      if (m->IsPartial()) {
        data += avro::RecordReader(*m->Body().value()).GetByteArray("filePart");
        std::this_thread::sleep_for(3ms);  // the link's pace
      } else {
        final = std::move(m);
        break;
      }
    }
    return data;
  }

  syslogger::testing::CapturedLog log;  // outlives the service's tasks, which log
  std::optional<FilesPeer> peer{std::in_place};
  SerialOnly serial;
  utils::ChanPtr<conn::Outgoing> answers = utils::MakeChan<conn::Outgoing>(8);
  std::unique_ptr<FileUploader> uploader;
  std::string data;
  std::optional<avro::Message> final;
  bool ended = false;
};

TEST_F(StreamSession, TransferLongerThanTheLimitCompletesWhileItProgresses) {
  Open();
  std::string want = Fetch(6 << 20);
  auto start = Clock::now();
  ReadSlowly([] { return true; });
  ASSERT_TRUE(final) << "cut after " << data.size() << " bytes";
  EXPECT_GT(Clock::now() - start, kIdle);  // else the test shows nothing
  EXPECT_EQ(final->State(), avro::SequenceState::COMPLETED_SUCCESS);
  EXPECT_TRUE(data == want) << data.size() << " bytes of " << want.size();
}

TEST_F(StreamSession, ManagerThatStopsReadingIsCutALimitAfterTheLastPartWentOut) {
  Open();
  std::string want = Fetch(16 << 20);
  auto start = Clock::now();
  ReadSlowly([&] { return Clock::now() - start < 2 * kIdle; });
  ASSERT_FALSE(ended || final) << "cut while it progressed, after " << data.size() << " bytes";
  auto stalled = Clock::now();
  auto cut = [&] {
    auto m = log.Messages();
    return std::find(m.begin(), m.end(), "Timeout CloseFileSession") != m.end();
  };
  while (!cut() && Clock::now() - stalled < kIdle + 30s) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(cut());
  // The limit counts from the last part written, a little before the stall:
  // the parts still in the sockets' buffers were read after it.
  EXPECT_GE(Clock::now() - stalled, kIdle / 2);
  // Read again within the cut's grace, the connection brings what the
  // sockets held, then the failure, then its end.
  ReadSlowly([] { return true; });
  ASSERT_TRUE(final) << "no final answer after " << data.size() << " bytes";
  EXPECT_EQ(final->State(), avro::SequenceState::COMPLETED_FAILED);
  EXPECT_EQ(final->ErrorDesc(), "file stream session timed out: nothing could be sent for 2 s");
  EXPECT_LT(data.size(), want.size());
  EXPECT_TRUE(want.starts_with(data));
  EXPECT_FALSE(peer->Read());
}

// However a session is cut mid-transfer, the transfer's sequence ends with
// a failure that says why, then the connection closes.
TEST_F(StreamSession, CutMidTransferEndsTheSequenceWithItsFailure) {
  struct Case {
    const char* name;
    std::function<void(StreamSession&)> cut;
    std::string error;
  };
  const Case cases[] = {
      {"close",
       [](StreamSession& t) { t.uploader->CloseSession(t.MainRequest(msg::MessageType::CloseFileStreamSession)); },
       "file stream session closed by CloseFileStreamSession"},
      {"stop", [](StreamSession& t) { t.uploader.reset(); }, "file stream service stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.emplace();
    data.clear();
    final.reset();
    ended = false;
    Open();
    std::string want = Fetch(16 << 20);
    ReadSlowly([&] { return data.size() < 100 * kPartSize; });
    std::thread cutter([&] { c.cut(*this); });
    ReadSlowly([] { return true; });
    cutter.join();
    ASSERT_TRUE(final) << "no final answer after " << data.size() << " bytes";
    EXPECT_EQ(final->State(), avro::SequenceState::COMPLETED_FAILED);
    EXPECT_EQ(final->SequenceId(), "q");
    EXPECT_EQ(final->Source(), "SN1");
    EXPECT_EQ(final->Destination(), "manager");
    EXPECT_EQ(final->ErrorCode(), "ProcessingError");
    EXPECT_EQ(final->ErrorDesc(), c.error);
    avro::RecordReader body(*final->Body().value());
    EXPECT_EQ(body.GetString("streamId"), "s");
    EXPECT_EQ(body.GetString("error"), c.error);
    EXPECT_LT(data.size(), want.size());
    EXPECT_TRUE(want.starts_with(data));
    EXPECT_FALSE(peer->Read());
    uploader.reset();
  }
}

// ------------------------------------------------------------- ZIP64

// Writes an archive to a file, leaving runs of zeros as holes, so that one
// of several GiB takes no room on disk.
class SparseFile : public Sink {
 public:
  explicit SparseFile(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {}
  ~SparseFile() override { ::close(fd_); }
  utils::Status Write(std::string_view bytes) override {
    if (bytes.find_first_not_of('\0') != std::string_view::npos &&
        ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_)) != static_cast<ssize_t>(bytes.size()))
      return utils::Fail("write failed");
    size_ += bytes.size();
    return {};
  }
  bool Finish() { return ::ftruncate(fd_, static_cast<off_t>(size_)) == 0; }

 private:
  int fd_;
  uint64_t size_ = 0;
};

TEST(ZipOutput, AnEntryOf4GiBOrMoreIsWrittenInZip64Form) {
  const fs::path dir = fs::temp_directory_path() / ("files-zip64-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path zip = dir / "big.zip";
  // Stored, so that both the sizes and the directory's offset pass 4 GiB.
  const std::string zeros(1 << 20, '\0');
  const uint64_t size = uint64_t{4096} * zeros.size() + 4;
  {
    SparseFile sink(zip);
    auto z = NewZipOutput(sink, "big.bin", false);
    ASSERT_TRUE(z);
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE((*z)->Write(zeros));
    ASSERT_TRUE((*z)->Write("tail"));
    auto st = (*z)->Close();
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_TRUE(sink.Finish());
  }
  // Readers that know nothing of this writer: Python's zipfile reads the
  // directory, unzip reads the whole entry and checks its CRC.
  const fs::path script = dir / "check.py";
  std::ofstream(script) << "import sys, zipfile\n"
                           "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                           "    [i] = z.infolist()\n"
                           "    want = ('big.bin', "
                        << size << ", " << size
                        << ", zipfile.ZIP_STORED, 0)\n"
                           "    assert (i.filename, i.file_size, i.compress_size, i.compress_type, i.header_offset)"
                           " == want, i\n";
  EXPECT_EQ(std::system(("/usr/bin/python3 " + script.string() + " " + zip.string()).c_str()), 0);
  EXPECT_EQ(std::system(("unzip -tqq " + zip.string()).c_str()), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace files
