#include "cfg/tunnelHandlers.h"

#include "cfg/configHandlers.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "api/agentInfo.h"
#include "syslogger/syslogger.h"
#include "utils/devpath.h"
#include "utils/format.h"
#include "utils/readfile.h"

namespace cfg {
namespace {

using T = msg::MessageType;

std::string statePath() { return utils::DevicePath("/vlmr/bin/orvo-tunnel.json"); }

// The local zone's offset from UTC at a moment, in seconds. Where time_t is
// 32 bits (the router) it ends in 2038: a moment beyond its range is looked
// up a number of 28-year periods nearer (28 years repeat the weekdays and
// leap years between 1901 and 2099), where the zone's rules give the same
// offset.
long zoneOffset(long long secs) {
  constexpr long long cycle = 10227LL * 86400;
  constexpr long long lo = std::numeric_limits<std::time_t>::min(), hi = std::numeric_limits<std::time_t>::max();
  if (secs > hi) {
    secs -= ((secs - hi) / cycle + 1) * cycle;
  } else if (secs < lo) {
    secs += ((lo - secs) / cycle + 1) * cycle;
  }
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, and the
// local zone's offset ("Z" for UTC).
std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Seconds rounded down and the fraction, without turning the seconds back
  // into nanoseconds (which overflows near the clock's ends).
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = duration_cast<seconds>(ns);
  auto rest = ns % seconds(1);
  if (rest < nanoseconds::zero()) {
    secs -= seconds(1);
    rest += seconds(1);
  }
  const long long frac = rest.count();
  // The calendar arithmetic stays in 64-bit chrono types.
  const long offset = zoneOffset(secs.count());
  const auto local = sys_seconds(secs) + seconds(offset);
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(local - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  if (offset == 0) return out + "Z";
  const long a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return out + buf;
}

// Whether s[at..at+count) are all digits (sscanf's %d would also take a sign
// or a space).
bool digitsAt(const std::string& s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return false;
  for (std::size_t i = at; i < at + count; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The RFC 3339 text back to a point in time.  Times beyond what the clock
// holds (about 1678 to 2261) become the nearest it holds.
utils::Expected<std::chrono::system_clock::time_point> parseRfc3339(const std::string& s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec, n = 0;
  const bool digits = digitsAt(s, 0, 4) && digitsAt(s, 5, 2) && digitsAt(s, 8, 2) && digitsAt(s, 11, 2) &&
                      digitsAt(s, 14, 2) && digitsAt(s, 17, 2);
  if (!digits ||
      std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6 || n != 19)
    return utils::Fail("parsing time " + utils::Quote(s) + " as RFC 3339");
  std::size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    int digits = 0;
    ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (digits < 9) frac = frac * 10 + (s[pos] - '0'), ++digits;
      ++pos;
    }
    if (digits == 0) return utils::Fail("parsing time " + utils::Quote(s) + " as RFC 3339");
    while (digits++ < 9) frac *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':' && digitsAt(s, pos + 1, 2) &&
             digitsAt(s, pos + 4, 2)) {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2)
      return utils::Fail("parsing time " + utils::Quote(s) + " as RFC 3339");
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (pos != s.size() || !ymd.ok() || h > 23 || mi > 59 || sec > 60)
    return utils::Fail("parsing time " + utils::Quote(s) + " as RFC 3339");
  // Whole seconds first: years 0 to 9999 fit them, not the clock's nanoseconds.
  const seconds t = (sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset)).time_since_epoch();
  using D = system_clock::duration;
  // The fraction adds less than a second.
  constexpr seconds lowest = duration_cast<seconds>(D::min());
  constexpr seconds highest = duration_cast<seconds>(D::max()) - seconds(1);
  if (t < lowest) return system_clock::time_point::min();
  if (t > highest) return system_clock::time_point::max();
  return system_clock::time_point(duration_cast<D>(t) + duration_cast<D>(nanoseconds(frac)));
}

const nlohmann::json* findKey(const nlohmann::json& obj, const std::string& name) {
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (!found && it.key().size() == name.size() &&
        std::equal(name.begin(), name.end(), it.key().begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      found = &it.value();
  }
  return found;
}

// JSON text with "<", ">" and "&" escaped.
std::string htmlSafe(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

}  // namespace

std::string stateJson(const tunnel::State& state) {
  std::string out = "{\"CascadeConnections\":";
  if (state.CascadeConnections.empty()) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    for (const auto& c : state.CascadeConnections) {
      if (!first) out += ',';
      first = false;
      out += "{\"Name\":" + htmlSafe(nlohmann::json(c.Name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
             ",\"Created\":\"" + rfc3339Local(c.Created) + "\",\"IsPDN\":" + (c.IsPDN ? "true" : "false") + "}";
    }
    out += ']';
  }
  return out + "}\n";
}

utils::Expected<tunnel::State> decodeState(std::string_view text) {
  // Only the first JSON value counts: the stream form stops after it.
  nlohmann::json j;
  try {
    std::istringstream in{std::string(text)};
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return utils::Fail(text.find_first_not_of(" \t\r\n") == std::string_view::npos ? "EOF" : e.what());
  }
  tunnel::State state;
  if (j.is_null()) return state;
  if (!j.is_object()) return utils::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into State");
  const nlohmann::json* list = findKey(j, "CascadeConnections");
  if (list == nullptr || list->is_null()) return state;
  if (!list->is_array()) return utils::Fail("json: cannot unmarshal " + std::string(list->type_name()) + " into CascadeConnections");
  for (const auto& e : *list) {
    tunnel::CascadeConnection c;
    if (e.is_null()) {
      state.CascadeConnections.push_back(c);
      continue;
    }
    if (!e.is_object()) return utils::Fail("json: cannot unmarshal " + std::string(e.type_name()) + " into CascadeConnection");
    if (const auto* n = findKey(e, "Name"); n && !n->is_null()) {
      if (!n->is_string()) return utils::Fail("json: cannot unmarshal " + std::string(n->type_name()) + " into Name");
      c.Name = n->get<std::string>();
    }
    if (const auto* t = findKey(e, "Created"); t && !t->is_null()) {
      if (!t->is_string()) return utils::Fail("json: cannot unmarshal " + std::string(t->type_name()) + " into Created");
      auto when = parseRfc3339(t->get<std::string>());
      if (!when) return std::unexpected(when.error());
      c.Created = *when;
    }
    if (const auto* p = findKey(e, "IsPDN"); p && !p->is_null()) {
      if (!p->is_boolean()) return utils::Fail("json: cannot unmarshal " + std::string(p->type_name()) + " into IsPDN");
      c.IsPDN = p->get<bool>();
    }
    state.CascadeConnections.push_back(std::move(c));
  }
  return state;
}

utils::Expected<tunnel::State> stateManager::LoadState() {
  const std::string path = statePath();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return tunnel::State{};
    return utils::Fail(utils::Sprintf("unable to open state file: %v", utils::SysError("open", path)));
  }
  std::string content;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
  const int readErr = n < 0 ? errno : 0;
  ::close(fd);
  if (readErr) return utils::Fail(utils::Sprintf("unable to decode state file: %v", utils::SysError("read", path, readErr)));
  auto state = decodeState(content);
  if (!state) return utils::Fail(utils::Sprintf("unable to decode state file: %v", state.error()));
  return state;
}

utils::Status stateManager::SaveState(const tunnel::State& state) {
  const std::string path = statePath();
  const std::string tmp = path + "~";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // Nothing of ours to remove: the name may be taken by something else.
  if (fd < 0) return utils::Fail(utils::Sprintf("cannot create temporary file: %v", utils::SysError("open", tmp)));
  // From here on a failure removes the temporary: a full flash is what makes
  // these steps fail, and a file left behind would only fill it more.
  auto fail = [&](std::string_view format, const utils::Error& err) -> utils::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return utils::Fail(utils::Sprintf(format, err));
  };
  const std::string text = stateJson(state);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("unable to encode state: %v", utils::SysError("write", tmp));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("unable to sync file: %v", utils::SysError("sync", tmp));
  const int closed = ::close(fd);
  fd = -1;  // closed even when close reports a failure
  if (closed != 0) return fail("unable to close file: %v", utils::SysError("close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail("unable to perform atomic rename: %v", utils::SysError("rename", tmp + " " + path));
  // The new name reaches the flash with its directory.
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) {
    auto err = utils::SysError(dfd < 0 ? "open" : "sync", dir);
    if (dfd >= 0) ::close(dfd);
    return utils::Fail(utils::Sprintf("unable to sync directory: %v", err));
  }
  ::close(dfd);
  return {};
}

utils::Expected<openTunnelRequest> parseOpenTunnel(const nlohmann::json& data) {
  auto invalid = [](const std::string& reason) { return utils::Fail("invalid data: " + reason); };
  if (!data.is_object()) return invalid("request data is not an object");
  openTunnelRequest r;
  auto name = data.find("ConnectionName");
  if (name == data.end() || !name->is_string()) return invalid("ConnectionName is missing or not a string");
  r.name = name->get<std::string>();
  auto command = data.find("BridgeCommand");
  if (command == data.end() || !command->is_string()) return invalid("BridgeCommand is missing or not a string");
  if (auto type = data.find("ConnectionType"); type != data.end()) {
    if (!type->is_string()) return invalid("ConnectionType is not a string");
    const auto t = type->get<std::string>();
    if (t == "pdn") {
      r.pdn = true;
    } else if (t != "sra") {
      return invalid("unrecognized tunnel type");
    }
  }
  std::string text = command->get<std::string>();
  const auto first = text.find_first_not_of("[]");
  if (first == std::string::npos) {
    text.clear();
  } else {
    text = text.substr(first, text.find_last_not_of("[]") - first + 1);
  }
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    r.commands.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return r;
}

// ------------------------------------------------------------ request task

tunnelHandlers::tunnelHandlers(std::function<void(msg::DeviceMessage)> post, tunnel::StateManager& state,
                               BridgeFactory newBridge)
    : post_(std::move(post)), state_(state), newBridge_(std::move(newBridge)) {}

tunnelHandlers::~tunnelHandlers() {
  if (tunnelOperationsChannel_) tunnelOperationsChannel_->Close();
  task_.Join();
}

void tunnelHandlers::Init() {
  tunnelOperationsChannel_ = utils::MakeChan<tunnelRequest>(10);
  if (auto r = state_.SaveState(tunnel::State{}); !r) syslogger::Errorf("Failed to discard initial state: %v", r.error());
  (void)bridge();
  auto task = utils::StartThread("tunnel", [this] { tunnelHandler(); });
  if (!task) {
    // Requests are then answered as failed, never queued for nobody.
    syslogger::Errorf("Tunnel requests will fail: %v", task.error());
    tunnelOperationsChannel_->Close();
    return;
  }
  task_ = std::move(*task);
}

void tunnelHandlers::Handle(const msg::DeviceMessage& req, msg::MessageType t) {
  if (!tunnelOperationsChannel_) return;
  if (!tunnelOperationsChannel_->Send(tunnelRequest{req, t}))
    post_(msg::NewError(req, t == T::OpenTunnel ? T::OpenTunnelResponse : T::CloseTunnelResponse,
                        {{"message", "failed"}}));
}

namespace {

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A bridge operation that throws fails with the exception's text instead of
// ending the task (and with it the agent).
template <class F>
utils::Status guarded(F&& operation) {
  try {
    return operation();
  } catch (...) {
    const std::string why = describe(std::current_exception());
    syslogger::Errorf("Tunnel bridge operation aborted: %s", why);
    return utils::Fail("exception: " + why);
  }
}

}  // namespace

void tunnelHandlers::tunnelHandler() {
  while (auto r = tunnelOperationsChannel_->Recv()) {
    // Each request fails alone, whatever it throws; the task goes on.
    try {
      if (r->mtype == T::OpenTunnel) {
        if (openTunnel(r->request)) syslogger::Notice("OpenTunnel Request complete");
      } else if (r->mtype == T::CloseTunnel) {
        closeTunnel(r->request);
        syslogger::Notice("CloseTunnel Request complete");
      }
    } catch (...) {
      syslogger::Errorf("Tunnel request failed: %s", describe(std::current_exception()));
      try {
        if (r->mtype == T::OpenTunnel || r->mtype == T::CloseTunnel)
          post_(msg::NewError(r->request, r->mtype == T::OpenTunnel ? T::OpenTunnelResponse : T::CloseTunnelResponse,
                              {{"message", "failed"}}));
      } catch (...) {
        syslogger::Errorf("Tunnel request not answered: %s", describe(std::current_exception()));
      }
    }
  }
}

tunnel::Bridge* tunnelHandlers::bridge() {
  if (bridge_) return bridge_.get();
  // Made again at the next request where it failed: a flash that was full
  // or read-only at start (the bridge saves its state as it is made) takes
  // writes again later.
  auto b = newBridge_(state_);
  if (!b) {
    syslogger::Errorf("Failed to create the bridge: %v", b.error());
    return nullptr;
  }
  bridge_ = std::move(*b);
  return bridge_.get();
}

bool tunnelHandlers::openTunnel(const msg::DeviceMessage& req) {
  syslogger::Notice("Handling OpenTunnel");
  std::string outcome = "failed";
  utils::Status result;
  auto parsed = parseOpenTunnel(req.Data);
  if (!parsed) {
    result = utils::Fail(utils::Sprintf("Parse error: %v", parsed.error()));
  } else {
    api::UpdateTunnelInfo({{"connectionName", ""}, {"tunnelOpState", "pending"}});
    auto* b = bridge();
    auto opened = b ? guarded([&] { return b->OpenTunnel(parsed->name, parsed->pdn, parsed->commands); })
                    : utils::Status(utils::Fail("no tunnel bridge"));
    if (!opened) {
      api::UpdateTunnelInfo({{"connectionName", ""}, {"tunnelOpState", "failed"}});
      result = utils::Fail(utils::Sprintf("Tunnel creation failed: %v", opened.error()));
    } else {
      outcome = "success";
      syslogger::Noticef("Tunnel %s creation successful.", parsed->name);
    }
  }
  post_(msg::NewError(req, T::OpenTunnelResponse, {{"message", outcome}}));
  return result.has_value();
}

void tunnelHandlers::closeTunnel(const msg::DeviceMessage& req) {
  syslogger::Notice("Handling CloseTunnel");
  std::string outcome = "failed";
  const nlohmann::json* name = req.Data.is_object() && req.Data.contains("ConnectionName") ? &req.Data["ConnectionName"] : nullptr;
  if (name == nullptr || !name->is_string()) {
    syslogger::Error("Missing connection name.");
  } else {
    auto* b = bridge();
    auto closed = b ? guarded([&] { return b->CloseTunnel(name->get<std::string>()); })
                    : utils::Status(utils::Fail("no tunnel bridge"));
    if (!closed) {
      syslogger::Errorf("could not close tunnel: %v", closed.error());
    } else {
      outcome = "success";
    }
  }
  post_(msg::NewError(req, T::CloseTunnelResponse, {{"message", outcome}}));
}

// ------------------------------------------------------------ the service's part

void config::InitTunnelHandler() {
  if (tunnels_) return;
  tunnels_ = std::make_unique<tunnelHandlers>([this](msg::DeviceMessage m) { post(std::move(m)); }, tunnelState_,
                                              [](tunnel::StateManager& s) { return tunnel::New(s); });
  tunnels_->Init();
}

void config::HandleTunnelOperation(const msg::DeviceMessage& req, msg::MessageType t) {
  if (tunnels_) tunnels_->Handle(req, t);
}

}  // namespace cfg
