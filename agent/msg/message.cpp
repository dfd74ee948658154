#include "msg/message.h"

#include <array>
#include <optional>
#include <unordered_map>

#include "msg/json.h"
#include "msg/scan.h"
#include "utils/format.h"

namespace msg {
namespace {

// Value-to-name tables, indexed by value; "" marks a value without a name.
constexpr std::array<std::string_view, 44> messageTypes = {
    "",
    "",
    "GetConfiguration",
    "GetConfigurationResponse",
    "SetConfiguration",
    "SetConfigurationResponse",
    "UpdateConfigurationNotify",
    "GetLogs",
    "GetLogsResponse",
    "GetStats",
    "GetInitStats",
    "InitStatsNotify",
    "StatsNotify",
    "Reboot",
    "RebootNotify",
    "RebootResponse",
    "OpenTunnel",
    "OpenTunnelResponse",
    "CloseTunnel",
    "CloseTunnelResponse",
    "SetActivation",
    "UpdateFirmware",
    "FirmwareUpdateProgress",
    "DeactivateAgent",
    "SetActivationResponse",
    "ExecuteRemoteCommand",
    "ExecuteRemoteCommandResponse",
    "SetTime",
    "SetTimeResponse",
    "OpenFileStreamSession",
    "OpenFileStreamSessionResponse",
    "CloseFileStreamSession",
    "CloseFileStreamSessionResponse",
    "OpenRshSession",
    "OpenRshSessionResponse",
    "StartRshTransfer",
    "StartRshTransferResponse",
    "CloseRshSession",
    "CloseRshSessionResponse",
    "SetTerminalSize",
    "SetTerminalSizeResponse",
    "ResetCellStats",
    "FaultNotify",
    "PacketCaptureNotify",
};

constexpr std::array<std::string_view, 4> messageStates = {"None", "Completed", "Failed", "Pending"};

template <std::size_t N>
std::unordered_map<std::string_view, std::int32_t> Reverse(const std::array<std::string_view, N>& names) {
  std::unordered_map<std::string_view, std::int32_t> m;
  for (std::size_t i = 0; i < N; ++i) {
    if (!names[i].empty()) m.emplace(names[i], static_cast<std::int32_t>(i));
  }
  return m;
}

template <std::size_t N>
std::string_view Lookup(const std::array<std::string_view, N>& names, std::int32_t v) {
  return v >= 0 && static_cast<std::size_t>(v) < N ? names[v] : std::string_view();
}

// Field names compare after upper-casing ASCII letters; the long s (U+017F)
// folds to 'S' as it does under Unicode simple case folding.
std::string FoldName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (c == '\xc5' && i + 1 < name.size() && name[i + 1] == '\xbf') {
      out += 'S';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

utils::Error MismatchError(const nlohmann::json& v, std::string_view field, std::string_view type) {
  return utils::Error("cannot unmarshal " + std::string(KindName(v)) + " into field " + std::string(field) +
                      " of type " + std::string(type));
}

void AppendMember(std::string& out, std::string_view key, bool first) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void AppendName(std::string& out, std::string_view key, std::string_view name) {
  AppendMember(out, key, false);
  out += '"';
  out += name;  // plain ASCII identifiers: nothing to escape
  out += '"';
}

enum class Field { None, RequestId, DeviceId, Type, Class, State, Partial, Data };

Field FieldOf(std::string_view key) {
  static const std::unordered_map<std::string, Field> fields = {
      {"REQUESTID", Field::RequestId}, {"DEVICEID", Field::DeviceId}, {"TYPE", Field::Type},
      {"@CLASS", Field::Class},        {"STATE", Field::State},       {"PARTIAL", Field::Partial},
      {"DATA", Field::Data},
  };
  auto it = fields.find(FoldName(key));
  return it == fields.end() ? Field::None : it->second;
}

}  // namespace

std::string_view String(MessageType t) { return Lookup(messageTypes, static_cast<std::int32_t>(t)); }
std::string_view String(MessageState s) { return Lookup(messageStates, static_cast<std::int32_t>(s)); }

MessageType MessageTypeFromString(std::string_view name) {
  static const auto table = Reverse(messageTypes);
  auto it = table.find(name);
  return it == table.end() ? MessageType::Unknown : static_cast<MessageType>(it->second);
}

MessageState MessageStateFromString(std::string_view name) {
  static const auto table = Reverse(messageStates);
  auto it = table.find(name);
  return it == table.end() ? MessageState::None : static_cast<MessageState>(it->second);
}

utils::Error NotStringError(std::string_view rawValue) {
  std::string list = "[";
  for (std::size_t i = 0; i < rawValue.size(); ++i) {
    if (i > 0) list += ' ';
    list += std::to_string(static_cast<unsigned char>(rawValue[i]));
  }
  list += ']';
  return utils::Error("type should be a string; got " + list);
}

std::string DeviceMessage::ToJson() const {
  std::size_t dataAt = 0;
  return ToJson(dataAt);
}

std::string DeviceMessage::ToJson(std::size_t& dataAt) const {
  std::string out = "{";
  AppendMember(out, "requestId", true);
  AppendJsonString(out, RequestId);
  AppendMember(out, "deviceId", false);
  AppendJsonString(out, DeviceId);
  AppendName(out, "type", String(Type));
  AppendMember(out, "@class", false);
  AppendJsonString(out, Class);
  AppendName(out, "state", String(State));
  AppendMember(out, "partial", false);
  out += Partial ? "true" : "false";
  AppendMember(out, "data", false);
  dataAt = out.size();
  AppendJson(out, Data);
  out += '}';
  return out;
}

utils::Expected<DeviceMessage> DeviceMessage::FromJson(std::string_view text) {
  DeviceMessage partial;
  return FromJson(text, partial);
}

utils::Expected<DeviceMessage> DeviceMessage::FromJson(std::string_view text, DeviceMessage& m) {
  m = DeviceMessage();
  // Validate the whole text first, so that a syntax error anywhere fails the
  // message before any field is looked at.
  auto whole = ReadJson(text);
  if (!whole) return std::unexpected(whole.error());
  if (whole->is_null()) return m;
  if (!whole->is_object()) return utils::Fail("cannot unmarshal " + std::string(KindName(*whole)) + " into DeviceMessage");
  whole->clear();

  // Members are taken in their order in the text (a later duplicate wins);
  // the raw text of each value is kept for the enumeration error.
  std::optional<utils::Error> mismatch;
  for (const RawMember& member : ScanObject(text)) {
    auto key = ReadJson(member.key);
    if (!key || !key->is_string()) continue;
    const Field field = FieldOf(key->get_ref<const std::string&>());
    if (field == Field::None) continue;
    auto value = ReadJson(member.value);
    if (!value) return std::unexpected(value.error());
    auto setString = [&](std::string& target, std::string_view name) {
      if (value->is_string()) {
        target = value->get<std::string>();
      } else if (!value->is_null() && !mismatch) {
        mismatch = MismatchError(*value, name, "string");
      }
    };
    switch (field) {
      case Field::RequestId: setString(m.RequestId, "requestId"); break;
      case Field::DeviceId: setString(m.DeviceId, "deviceId"); break;
      case Field::Class: setString(m.Class, "@class"); break;
      case Field::Type:
      case Field::State: {
        std::string name;
        if (value->is_string()) {
          name = value->get<std::string>();
        } else if (!value->is_null()) {
          return std::unexpected(NotStringError(member.value));
        }
        if (field == Field::Type) {
          m.Type = MessageTypeFromString(name);
        } else {
          m.State = MessageStateFromString(name);
        }
        break;
      }
      case Field::Partial:
        if (value->is_boolean()) {
          m.Partial = value->get<bool>();
        } else if (!value->is_null() && !mismatch) {
          mismatch = MismatchError(*value, "partial", "bool");
        }
        break;
      case Field::Data:
        if (value->is_object() || value->is_null()) {
          m.Data = std::move(*value);
        } else if (!mismatch) {
          mismatch = MismatchError(*value, "data", "map");
        }
        break;
      case Field::None: break;
    }
  }
  if (mismatch) return std::unexpected(*mismatch);
  return m;
}

namespace {

// A value as a plain %s shows it: text as it is, other scalars marked as
// not being text, maps in key order.
std::string PlainText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::null: return "%!s(<nil>)";
    case nlohmann::json::value_t::boolean: return std::string("%!s(bool=") + (v.get<bool>() ? "true" : "false") + ")";
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + PlainText(v[i]);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        out += (first ? "" : " ") + key + ":" + PlainText(item);
        first = false;
      }
      return out + "]";
    }
    default: return "%!s(float64=" + utils::FormatFloat(v.get<double>()) + ")";
  }
}

}  // namespace

std::string DeviceMessage::TextForm() const {
  std::string out = "{" + RequestId + " " + DeviceId + " " + std::string(String(Type)) + " " + Class + " " +
                    std::string(String(State)) + " %!s(bool=" + (Partial ? "true" : "false") + ") ";
  out += Data.is_object() ? PlainText(Data) : "map[]";
  return out + "}";
}

std::string ClientConnect::ToJson() const {
  std::string out = "{";
  AppendMember(out, "@class", true);
  AppendJsonString(out, Class);
  AppendMember(out, "clientId", false);
  AppendJsonString(out, ClientId);
  AppendMember(out, "clientAttributes", false);
  AppendJson(out, ClientAttributes);
  out += '}';
  return out;
}

DeviceMessage NewResponse(const DeviceMessage& req, MessageType mt, Data data) {
  DeviceMessage m;
  m.RequestId = req.RequestId;
  m.DeviceId = req.DeviceId;
  m.Type = mt;
  m.Class = kDeviceMessageClass;
  m.State = MessageState::Completed;
  m.Data = std::move(data);
  return m;
}

DeviceMessage NewError(const DeviceMessage& req, MessageType mt, Data data) {
  DeviceMessage m = NewResponse(req, mt, std::move(data));
  m.State = MessageState::Failed;
  return m;
}

DeviceMessage NewPartial(const DeviceMessage& req, MessageType mt, Data data) {
  DeviceMessage m = NewResponse(req, mt, std::move(data));
  m.State = MessageState::Pending;
  m.Partial = true;
  return m;
}

DeviceMessage NewNotify(std::string deviceId, MessageType mt, Data data) {
  DeviceMessage m;
  m.DeviceId = std::move(deviceId);
  m.Type = mt;
  m.Class = kDeviceMessageClass;
  m.State = MessageState::Completed;
  m.Data = std::move(data);
  return m;
}

ClientConnect NewConnect(std::string deviceId, Data attrs) {
  ClientConnect c;
  c.Class = kClientConnectClass;
  c.ClientId = std::move(deviceId);
  c.ClientAttributes = std::move(attrs);
  return c;
}

}  // namespace msg
