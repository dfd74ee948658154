#include "main/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

#include "utils/format.h"

namespace agentmain {
namespace {

enum class Type { kText, kFloat, kBool, kInt };

struct Option {
  const char* name;
  const char* env;  // nullptr: no environment fallback
  Type type;
  const char* help;
  std::function<void*(Options&)> field;
};

template <class T>
std::function<void*(Options&)> F(T Options::*m) {
  return [m](Options& o) -> void* { return &(o.*m); };
}

const std::vector<Option>& Table() {
  static const std::vector<Option> t = {
      {"sn", "SERIAL_NUMBER", Type::kText, "serial number. If not specified the eth0 MAC Address is used", F(&Options::sn)},
      {"db", "AGENT_DB", Type::kText, "path to database file", F(&Options::db)},
      {"url", "AGENT_SERVER_URL", Type::kText, "gateway URL", F(&Options::url)},
      {"cert", "AGENT_TLS_CERT", Type::kText, "path to TLS certificate file in PEM format", F(&Options::cert)},
      {"latitude", "LATITUDE", Type::kFloat, "GPS Latitude", F(&Options::latitude)},
      {"longitude", "LONGITUDE", Type::kFloat, "GPS Longitude", F(&Options::longitude)},
      {"tenant", "TENANT_ID", Type::kText, "the owner (account) ID for the device", F(&Options::tenant)},
      {"api", "API", Type::kText, "API address", F(&Options::api)},
      {"insecure", "INSECURE", Type::kBool, "Skip TLS check if set to true", F(&Options::insecure)},
      {"ini", "INI_FILE", Type::kText, "initialization file", F(&Options::ini)},
      {"version", nullptr, Type::kBool, "Agent Version Information", F(&Options::version)},
      {"tunnel-interface-port", "TUNNEL_PORT_FOR_DEVICES", Type::kText, "port to be used for tunneling",
       F(&Options::tunnelInterfacePort)},
      {"logstdout", "LOG_STDOUT", Type::kBool, "to log everything on std out", F(&Options::logstdout)},
      {"no-tunnel", "AGENT_NO_TUNNEL", Type::kBool, "don't support tunneling", F(&Options::noTunnel)},
      {"gps", "GPS", Type::kBool, "enable GPS", F(&Options::gps)},
      {"ws-timeout", "WS_TIMEOUT", Type::kInt, "WebSocket send/receive timeout (seconds)", F(&Options::wsTimeout)},
  };
  return t;
}

bool ParseBool(const std::string& s, bool& out) {
  static const std::map<std::string, bool> words = {{"1", true},     {"t", true},     {"T", true},     {"TRUE", true},
                                                    {"true", true},  {"True", true},  {"0", false},    {"f", false},
                                                    {"F", false},    {"FALSE", false}, {"false", false}, {"False", false}};
  auto it = words.find(s);
  if (it == words.end()) return false;
  out = it->second;
  return true;
}

// strtod and strtoll skip leading white space; a number here has none.
bool LeadingSpace(const std::string& s) { return !s.empty() && std::isspace(static_cast<unsigned char>(s[0])); }

bool ParseFloat(const std::string& s, double& out) {
  if (s.empty() || LeadingSpace(s)) return false;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return false;
  out = d;
  return true;
}

// Integers in Go's base-prefix syntax: 10, 0x1f, 0o17, 017, 0b101.
bool ParseInt(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  std::string body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body = body.substr(1);
  }
  int base = 10;
  if (body.size() > 1 && body[0] == '0') {
    char p = body[1] | 0x20;
    if (p == 'x') base = 16, body = body.substr(2);
    else if (p == 'b') base = 2, body = body.substr(2);
    else if (p == 'o') base = 8, body = body.substr(2);
    else base = 8, body = body.substr(1);
  }
  if (body.empty() || body[0] == '+' || body[0] == '-' || LeadingSpace(body)) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(body.c_str(), &end, base);
  if (end != body.c_str() + body.size() || errno == ERANGE) return false;
  out = neg ? -v : v;
  return true;
}

bool SetValue(const Option& opt, Options& o, const std::string& value) {
  void* p = opt.field(o);
  switch (opt.type) {
    case Type::kText: *static_cast<std::string*>(p) = value; return true;
    case Type::kFloat: return ParseFloat(value, *static_cast<double*>(p));
    case Type::kInt: return ParseInt(value, *static_cast<int64_t*>(p));
    case Type::kBool: return ParseBool(value, *static_cast<bool*>(p));
  }
  return false;
}

void ApplyEnvironment(Options& o, char* (*getenv)(const char*)) {
  for (const auto& opt : Table()) {
    if (!opt.env) continue;
    const char* v = getenv(opt.env);
    if (!v || !*v) continue;
    std::string value = v;
    void* p = opt.field(o);
    switch (opt.type) {
      case Type::kText: *static_cast<std::string*>(p) = value; break;
      case Type::kBool:
        *static_cast<bool*>(p) = value == "1" || value == "t" || value == "T" || value == "TRUE" ||
                                 value == "true" || value == "True";
        break;
      case Type::kFloat:
        if (!ParseFloat(value, *static_cast<double*>(p))) *static_cast<double*>(p) = 0;
        break;
      case Type::kInt:
        if (!ParseInt(value, *static_cast<int64_t*>(p))) *static_cast<int64_t*>(p) = 0;
        break;
    }
  }
}

const Option* Find(const std::string& name) {
  for (const auto& opt : Table())
    if (name == opt.name) return &opt;
  return nullptr;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args, Options& o, char* (*getenv)(const char*)) {
  ApplyEnvironment(o, getenv);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {ParseResult::kError, "bad flag syntax: " + a};
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "help" || name == "h") return {ParseResult::kHelp, ""};
    const Option* opt = Find(name);
    if (!opt) return {ParseResult::kError, "flag provided but not defined: -" + name};
    if (opt->type == Type::kBool) {
      if (!hasValue) value = "true";
      if (!SetValue(*opt, o, value))
        return {ParseResult::kError, "invalid boolean value " + utils::Quote(value) + " for -" + name + ": parse error"};
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return {ParseResult::kError, "flag needs an argument: -" + name};
      value = args[++i];
    }
    if (!SetValue(*opt, o, value))
      return {ParseResult::kError, "invalid value " + utils::Quote(value) + " for flag -" + name + ": parse error"};
  }
  return {};
}

std::string Usage(const std::string& program, const Options& defaults) {
  std::string out = "Usage of " + program + ":\n";
  std::vector<const Option*> sorted;
  for (const auto& opt : Table()) sorted.push_back(&opt);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return std::string(a->name) < b->name; });
  Options d = defaults;
  for (const Option* opt : sorted) {
    out += "  -";
    out += opt->name;
    const void* p = opt->field(d);
    std::string def;
    switch (opt->type) {
      case Type::kText:
        out += " string";
        if (auto& s = *static_cast<const std::string*>(p); !s.empty()) def = utils::Quote(s);
        break;
      case Type::kFloat:
        out += " float";
        if (double v = *static_cast<const double*>(p); v != 0) def = utils::FormatFloat(v);
        break;
      case Type::kInt:
        out += " int";
        if (auto v = *static_cast<const int64_t*>(p); v != 0) def = std::to_string(v);
        break;
      case Type::kBool:
        if (*static_cast<const bool*>(p)) def = "true";
        break;
    }
    out += "\n    \t";
    out += opt->help;
    if (!def.empty()) out += " (default " + def + ")";
    if (opt->env) out += std::string(" [$") + opt->env + "]";
    out += "\n";
  }
  return out;
}

}  // namespace agentmain
