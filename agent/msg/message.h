#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace msg {

// The payload of a message: a JSON object, or null when absent.  Numbers in
// received data are 64-bit floats.
using Data = nlohmann::json;

enum class MessageType : std::int32_t {
  Unknown = 0,
  Connect = 1,
  GetConfiguration = 2,
  GetConfigurationResponse = 3,
  SetConfiguration = 4,
  SetConfigurationResponse = 5,
  UpdateConfigurationNotify = 6,
  GetLogs = 7,
  GetLogsResponse = 8,
  GetStats = 9,
  GetInitStats = 10,
  InitStatsNotify = 11,
  StatsNotify = 12,
  Reboot = 13,
  RebootNotify = 14,
  RebootResponse = 15,
  OpenTunnel = 16,
  OpenTunnelResponse = 17,
  CloseTunnel = 18,
  CloseTunnelResponse = 19,
  SetActivation = 20,
  UpdateFirmware = 21,
  FirmwareUpdateProgress = 22,
  DeactivateAgent = 23,
  SetActivationResponse = 24,
  ExecuteRemoteCommand = 25,
  ExecuteRemoteCommandResponse = 26,
  SetTime = 27,
  SetTimeResponse = 28,
  OpenFileStreamSession = 29,
  OpenFileStreamSessionResponse = 30,
  CloseFileStreamSession = 31,
  CloseFileStreamSessionResponse = 32,
  OpenRshSession = 33,
  OpenRshSessionResponse = 34,
  StartRshTransfer = 35,
  StartRshTransferResponse = 36,
  CloseRshSession = 37,
  CloseRshSessionResponse = 38,
  SetTerminalSize = 39,
  SetTerminalSizeResponse = 40,
  ResetCellStats = 41,
  FaultNotify = 42,
  PacketCaptureNotify = 43,
};

enum class MessageState : std::int32_t {
  None = 0,
  Completed = 1,
  Failed = 2,
  Pending = 3,
};

// Wire names; empty for a value without a name (Unknown, Connect, anything
// out of range).
std::string_view String(MessageType t);
std::string_view String(MessageState s);

// Exact, case-sensitive name lookups; any other text gives Unknown / None.
MessageType MessageTypeFromString(std::string_view name);
MessageState MessageStateFromString(std::string_view name);

inline constexpr std::string_view kDeviceMessageClass = "com.velmora.device.messages.DeviceMessage";
inline constexpr std::string_view kClientConnectClass = "com.tessaly.ws.common.ClientConnect";

// The envelope of every request, response and notification on the manager
// session.
struct DeviceMessage {
  std::string RequestId;
  std::string DeviceId;
  MessageType Type = MessageType::Unknown;
  std::string Class;
  MessageState State = MessageState::None;
  bool Partial = false;
  nlohmann::json Data;  // object or null

  // One JSON object with all seven keys in field order, "data" null when
  // absent.
  std::string ToJson() const;
  // The same, and where the data's text starts in it (it runs to the
  // closing brace).
  std::string ToJson(std::size_t& dataAt) const;

  // Keys match fields regardless of letter case, unknown keys are ignored,
  // missing keys leave zero values.  A "type" or "state" that is not a
  // string (or null) fails the whole message with
  // "type should be a string; got [b1 b2 ...]".
  static utils::Expected<DeviceMessage> FromJson(std::string_view text);
  // The same; on failure `partial` holds the fields decoded before it.
  static utils::Expected<DeviceMessage> FromJson(std::string_view text, DeviceMessage& partial);

  // The plain text form of the record, its field values in order:
  // "{requestId deviceId Type @class State %!s(bool=false) map[k:v ...]}".
  std::string TextForm() const;
};

// The registration sent after every connect.
struct ClientConnect {
  std::string Class;
  std::string ClientId;
  nlohmann::json ClientAttributes;  // object or null

  std::string ToJson() const;
};

DeviceMessage NewResponse(const DeviceMessage& req, MessageType mt, Data data);
DeviceMessage NewError(const DeviceMessage& req, MessageType mt, Data data);
DeviceMessage NewPartial(const DeviceMessage& req, MessageType mt, Data data);
DeviceMessage NewNotify(std::string deviceId, MessageType mt, Data data = nullptr);
ClientConnect NewConnect(std::string deviceId, Data attrs);

// The decoding error of an enumeration given as something other than a JSON
// string: "type should be a string; got " and the raw bytes of the value as
// a bracketed list of decimal numbers, e.g. "[49 51]" for 13.
utils::Error NotStringError(std::string_view rawValue);

}  // namespace msg
