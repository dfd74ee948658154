#include "softether/softEtherProtocol/softEther.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "softether/connection/connection.h"
#include "softether/connection/log.h"
#include "softether/softEtherProtocol/response.h"
#include "softether/softEtherProtocol/sha0/sha0.h"
#include "utils/select.h"
#include "utils/thread.h"

namespace softEtherProtocol {
namespace {

using namespace std::chrono_literals;
using connection::Debugf;
using connection::Errorf;
using connection::Infof;

constexpr int loginAttempts = 3;

std::string byteList(const std::string& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? " " : "") + std::to_string(static_cast<unsigned char>(b[i]));
  return out + "]";
}

}  // namespace

utils::Status configureListeners(Api& api, const std::vector<std::uint16_t>& ports) {
  auto current = api.EnumListener();
  if (!current) return std::unexpected(current.error());
  for (auto port : ports) {
    auto it = current->find(port);
    if (it == current->end()) {
      if (auto r = api.CreateListener(port, true); !r) return r;
      continue;
    }
    if (!it->second) {
      if (auto r = api.EnableListener(port, true); !r) return r;
    }
    current->erase(it);
  }
  for (const auto& [port, enabled] : *current) {
    if (auto r = api.DeleteListener(port); !r) return r;
  }
  return {};
}

namespace {

class softEther final : public Api {
 public:
  softEther(std::unique_ptr<connection::Connector> transport, Limits limits)
      : conn_(std::move(transport)), limits_(limits), ready_(utils::MakeChan<utils::Status>(0)) {}
  ~softEther() override { stop(); }

  // Starts the connection with the handshake as its callback.
  void dial() { conn_->Dial([this] { authenticateConnection(); }); }
  utils::ChanPtr<utils::Status> ready() { return ready_; }
  void stop() {
    {
      std::lock_guard lk(turnMu_);
      stopped_ = true;
    }
    turnCv_.notify_all();
    stopSignal_.Stop();
    conn_->StopDial();
  }

  utils::Status AddLocalBridge(const std::string& hub, const std::string& device, bool tapMode) override {
    return call("AddLocalBridge", {{"HubNameLB", Str(hub)}, {"DeviceName", Str(device)}, {"TapMode", Int(tapMode)}});
  }
  utils::Expected<std::vector<std::string>> AllSessions(const std::string& hub) override {
    return names("EnumSession", hub, "Got the Sessions as :%v");
  }
  utils::Expected<std::vector<std::string>> AllTunnelUsers(const std::string& hub) override {
    return names("EnumUser", hub, "Users created are: %v");
  }
  utils::Status Close() override {
    Infof("Stop SoftEther Server connection initiated");
    stop();
    return {};
  }
  utils::Status ConfigureListeners(const std::vector<std::uint16_t>& ports) override {
    return configureListeners(*this, ports);
  }
  utils::Status CreateListener(std::uint16_t port, bool enabled) override {
    return call("CreateListener", {{"Port", Int(port)}, {"Enable", Int(enabled)}});
  }
  utils::Status DeleteLink(const std::string& hub, const std::string& name) override {
    return call("DeleteLink", {{"HubName", Str(hub)}, {"AccountName", UStr(name)}});
  }
  utils::Status DeleteListener(std::uint16_t port) override { return call("DeleteListener", {{"Port", Int(port)}}); }
  utils::Status EnableListener(std::uint16_t port, bool enabled) override {
    return call("EnableListener", {{"Port", Int(port)}, {"Enable", Int(enabled)}});
  }
  utils::Expected<std::vector<Link>> EnumLink(const std::string& hub) override {
    auto r = query("EnumLink", {{"HubName", Str(hub)}});
    if (!r) return std::unexpected(r.error());
    return result::Links(*r);
  }
  utils::Expected<std::map<std::uint16_t, bool>> EnumListener() override {
    auto r = query("EnumListener", {});
    if (!r) return std::unexpected(r.error());
    return result::Listeners(*r);
  }
  utils::Expected<std::vector<Bridge>> EnumLocalBridge() override {
    auto r = query("EnumLocalBridge", {});
    if (!r) return std::unexpected(r.error());
    return result::LocalBridges(*r);
  }
  utils::Expected<std::uint32_t> Flush() override {
    auto r = query("Flush", {});
    if (!r) return std::unexpected(r.error());
    return result::FlushValue(*r);
  }
  utils::Expected<Pack> GetSecureNATOption(const std::string& hub) override {
    auto r = query("GetSecureNATOption", {{"RpcHubName", Str(hub)}});
    if (!r) {
      Errorf("Failed to get response for SecureNATOption from softEther err: %v", r.error());
      return r;
    }
    Infof("GetSecureNATOption response: %s", PackText(*r));
    return r;
  }
  std::string GetServerPassword() override { return password_; }
  utils::Expected<std::map<std::string, std::string>> GetTunnelUserStats(const std::string& hub,
                                                                         const std::string& user) override {
    auto r = query("GetUser", {{"HubName", Str(hub)}, {"Name", Str(user)}});
    if (!r) {
      Errorf("Failed to get response from softEther err: %v", r.error());
      return std::unexpected(r.error());
    }
    auto stats = result::UserStats(*r);
    Debugf("Tunnel stats for user ' %s ' are: %v\n", user, nlohmann::json(stats));
    return stats;
  }

 private:
  // ---------------------------------------------------------------- handshake

  // Runs once for every established connection.  The attempt count is the
  // client's, not the connection's: a refused login closes the connection,
  // and the handshake of the next connection makes the next attempt, so that
  // only one task ever waits on a connection's data.
  //
  // The login has the connection to itself: a call made meanwhile (after a
  // re-dial, the next call of an operation) waits for it, or it would take
  // the login's HTTP answer as its own frame and the login would wait for
  // an answer the call took.
  void authenticateConnection() {
    if (stopped_ || attemptsLeft_ <= 0) return;
    if (stopSignal_.WaitFor(1s)) return;
    auto in = conn_->ReadData();
    if (!takeTurn(std::nullopt)) return;
    Debugf(" Connect and authenticate with SoftEther Server");
    auto challenge = connect(*in);
    if (!challenge) {
      endTurn(nullptr);
      report(utils::Fail("Failed to connect err: " + challenge.error().message));
      return;
    }
    Debugf("Random string recevied is: %s", byteList(*challenge));
    auto login = authenticate(*in, *challenge);
    endTurn(login ? in : nullptr);
    if (login) {
      attemptsLeft_ = loginAttempts;
      report({});
      return;
    }
    if (--attemptsLeft_ <= 0) {
      report(login);
      return;
    }
    conn_->ReDial();
  }

  // The first outcome goes to InitSoftEtherConnection; later ones (logins on
  // re-established connections) are nobody's business.
  void report(utils::Status outcome) {
    if (reported_.exchange(true)) return;
    utils::Select sel;
    sel.OnSend(ready_, std::move(outcome), [] {});
    sel.OnRecv(stopSignal_.C(), [] {});
    sel.Wait();
  }

  // Waits until nothing else uses the connection (and, for a call, until
  // the connection in use is the one logged in), then takes it.  False when
  // the client stops or the deadline passes first.
  bool takeTurn(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lk(turnMu_);
    auto free = [&] { return stopped_ || (!busy_ && (!deadline || session_ == conn_->ReadData())); };
    if (deadline) {
      if (!turnCv_.wait_until(lk, *deadline, free)) return false;
    } else {
      turnCv_.wait(lk, free);
    }
    if (stopped_) return false;
    busy_ = true;
    return true;
  }

  // Gives the connection back; `loggedIn` is the data queue of a connection
  // that has just logged in.
  void endTurn(utils::ChanPtr<connection::Chunk> loggedIn) {
    {
      std::lock_guard lk(turnMu_);
      busy_ = false;
      if (loggedIn) session_ = std::move(loggedIn);
    }
    turnCv_.notify_all();
  }

  utils::Expected<std::string> connect(utils::Chan<connection::Chunk>& in) {
    auto r = exchange(in, "/vpnsvc/connect.cgi", "VPNCONNECT");
    if (!r) {
      Errorf("Error in receiving message:%v", r.error());
      return std::unexpected(r.error());
    }
    auto it = r->find("random");
    if (it == r->end()) return utils::Fail("failed to get random string in body");
    if (it->second.values.empty()) return utils::Fail("Failed to get random string");
    const auto* s = std::get_if<std::string>(&it->second.values[0]);
    if (s == nullptr || it->second.type != typeData) return utils::Fail("unable to the random string after connect");
    return *s;
  }

  utils::Status authenticate(utils::Chan<connection::Chunk>& in, const std::string& challenge) {
    Pack req{{"method", Str("admin")},
             {"client_str", Str("OrvoSoftEther")},
             {"client_ver", Int(1)},
             {"client_build", Int(0)},
             {"secure_password", Raw(hashPassword(password_, challenge))}};
    auto body = serialize(req);
    if (!body) return std::unexpected(body.error());
    auto r = exchange(in, "/vpnsvc/vpn.cgi", *body);
    if (!r) {
      Errorf("Error in receiving message:%v", r.error());
      return std::unexpected(r.error());
    }
    if (auto it = r->find("error"); it != r->end()) {
      Errorf("FAILED to Authenticate with SoftEther Server error :%s", PackText(Pack{{"error", it->second}}));
      return utils::Fail("FAILED to Authenticate with SoftEther Server");
    }
    Debugf("Authenticated Successfully");
    return {};
  }

  // One HTTP-framed exchange: the sender on a task of its own, the receiver here.
  utils::Expected<Pack> exchange(utils::Chan<connection::Chunk>& in, const std::string& path, const std::string& body) {
    auto sender = utils::StartThread("se-send", [&] { sendMessage(path, body); });
    if (!sender) {
      Errorf("Error in sending message:%v", sender.error());
      return std::unexpected(sender.error());
    }
    auto r = receiveMessage(in);
    sender->Join();
    return r;
  }

  void sendMessage(const std::string& path, const std::string& body) {
    std::string header = "POST " + path +
                         " HTTP/1.1\nConnection: Keep-Alive\nContent-Type: application/octet-stream\nKeep-Alive: "
                         "timeout=5; max=19\nContent-Length: " +
                         std::to_string(body.size()) + "\n\n";
    if (auto w = conn_->WriteData(header); !w) {
      Errorf("failed to write header err:%v", w.error());
      return;
    }
    if (auto w = conn_->WriteData(body); !w) Errorf("Failed to write body err: %v", w.error());
  }

  utils::Expected<Pack> receiveMessage(utils::Chan<connection::Chunk>& in) {
    responseAssembler assembler;
    while (auto chunk = in.Recv()) {
      if (auto outcome = assembler.Feed(*chunk)) return std::move(*outcome);
    }
    return utils::Fail("connection closed before the response was complete");
  }

  // ---------------------------------------------------------------- calls

  // The "Name" values of a hub's listing procedure.
  utils::Expected<std::vector<std::string>> names(const std::string& function, const std::string& hub,
                                                   const char* logText) {
    auto r = query(function, {{"HubName", Str(hub)}});
    if (!r) {
      Errorf("Failed to get response from softEther err: %v", r.error());
      return std::unexpected(r.error());
    }
    auto out = result::Names(*r);
    if (out) Debugf(connection::LogSite(logText), nlohmann::json(*out));
    return out;
  }

  utils::Status call(const std::string& function, Pack args) {
    auto r = query(function, std::move(args));
    if (!r) return std::unexpected(r.error());
    return {};
  }

  utils::Expected<Pack> query(const std::string& function, Pack args) {
    args["function_name"] = Str(function);
    return querySoftEther(args);
  }

  // One call, within the call limit from the moment it is made.  A call
  // that ends without its whole response (no answer in time, a length past
  // the limit) leaves the connection out of step: it is made again, and
  // logs in anew, so that what the bridge still sends is never read as the
  // next call's response.
  utils::Expected<Pack> querySoftEther(const Pack& request) {
    const auto deadline = std::chrono::steady_clock::now() + limits_.call;
    auto data = serialize(request);
    if (!data) return std::unexpected(data.error());
    const auto noAnswer = [&] {
      return utils::Fail(utils::Sprintf("Failed to get the reponse: no answer within %d ms", limits_.call.count()));
    };
    if (!takeTurn(deadline)) return noAnswer();
    auto in = conn_->ReadData();
    bool outOfStep = false;
    auto r = exchangeFrame(*in, *data, deadline, outOfStep);
    if (outOfStep) {
      conn_->ReDial();
      if (!r && r.error().message.empty()) r = noAnswer();
    }
    endTurn(nullptr);
    if (!r) return r;
    Debugf("Response is %s", PackText(*r));
    return r;
  }

  // Writes the call's frame and reads its response frame.  An empty error
  // is a deadline passed.
  utils::Expected<Pack> exchangeFrame(utils::Chan<connection::Chunk>& in, const std::string& data,
                                      std::chrono::steady_clock::time_point deadline, bool& outOfStep) {
    // The connection is gone (its data queue closed): nothing to write on.
    if (in.Closed()) return utils::Fail("Failed to get the reponse");
    std::string len(4, '\0');
    for (int i = 0; i < 4; ++i) len[i] = static_cast<char>(static_cast<std::uint32_t>(data.size()) >> (24 - 8 * i));
    if (auto w = conn_->WriteData(len); !w) {
      Errorf("Failed to write len of data to the socket, err: %v", w.error());
      return std::unexpected(w.error());
    }
    if (auto w = conn_->WriteData(data); !w) {
      Errorf("Failed to write serializedData to the socket, err: %v", w.error());
      return std::unexpected(w.error());
    }
    std::string got;
    std::uint64_t want = 0;
    bool haveLen = false;
    while (!haveLen || got.size() < want) {
      auto chunk = in.RecvFor(
          std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
      if (!chunk) {
        if (in.Closed()) return utils::Fail("Failed to get the reponse");
        outOfStep = true;
        return utils::Fail("");
      }
      got += *chunk;
      if (!haveLen && got.size() >= 4) {
        haveLen = true;
        for (int i = 0; i < 4; ++i) want = want << 8 | static_cast<unsigned char>(got[i]);
        if (want > maxResponseLength) {
          outOfStep = true;
          return utils::Fail(utils::Sprintf("response too long: %d bytes", want));
        }
        want += 4;
      }
    }
    auto pack = deserializeData(std::string_view(got).substr(4, want - 4));
    if (!pack) return utils::Fail("failed to deserialize the response");
    return pack;
  }

  std::unique_ptr<connection::Connector> conn_;
  const Limits limits_;
  std::string password_;  // the bridge's administrator password: empty on the device
  utils::ChanPtr<utils::Status> ready_;
  utils::StopSignal stopSignal_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> reported_{false};
  std::atomic<int> attemptsLeft_{loginAttempts};
  // Turns on the connection: one exchange at a time, and calls only on the
  // connection that has logged in.
  std::mutex turnMu_;
  std::condition_variable turnCv_;
  bool busy_ = false;                          // under turnMu_
  utils::ChanPtr<connection::Chunk> session_;  // under turnMu_: the logged-in connection's data queue
};

}  // namespace

std::string hashPassword(const std::string& password, const std::string& challenge) {
  auto p = sha0::Sum(password);
  std::string hashed(p.begin(), p.end());
  if (challenge.empty()) return hashed;
  auto proof = sha0::Sum(hashed + challenge);
  return std::string(proof.begin(), proof.end());
}

utils::Expected<std::unique_ptr<Api>> InitOverConnector(std::unique_ptr<connection::Connector> transport,
                                                        Limits limits) {
  auto client = std::make_unique<softEther>(std::move(transport), limits);
  client->dial();
  std::optional<utils::Status> outcome = client->ready()->RecvFor(limits.login);
  if (!outcome) {
    client->stop();
    return utils::Fail("timeout initiating connection");
  }
  if (!*outcome) {
    client->stop();
    return std::unexpected(outcome->error());
  }
  return std::unique_ptr<Api>(std::move(client));
}

utils::Expected<std::unique_ptr<Api>> InitSoftEtherConnection(const std::string& hostIpPort) {
  if (hostIpPort != "127.0.0.1:443") return utils::Fail("Failed to validate the IP/port for communication");
  return InitOverConnector(connection::InitializeDial(hostIpPort), Limits{});
}

}  // namespace softEtherProtocol
