#pragma once
// The shared statistics record /tmp/SerEncapStat, published by the device's
// serial-encapsulation process and read by the agent as it stands (no lock
// is shared with the writer).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sys {

// The size of the shared statistics record.
inline constexpr std::size_t sharedStatSize = 221;

// A fixed-size text field: text padded with zero bytes.
template <std::size_t N>
using TextField = std::array<std::uint8_t, N>;

// The field's text with zero bytes removed from both ends.
std::string TrimZeros(std::span<const std::uint8_t> field);

struct SerEncapStat {
  std::int32_t DroppedSerialMsgs = 0;
  std::int32_t DroppedSerialBytes = 0;
  std::int32_t IPmessagesTx = 0;
  std::int32_t IPBytesTx = 0;
  std::int32_t SPBytesRx = 0;
  std::int32_t ModbusCRCerr = 0;
  std::int32_t SPBytesTx = 0;
  std::int32_t IPMsgsRx = 0;
  std::int32_t DroppedIPMsgs = 0;
};

struct NetworkStat {
  std::int32_t WanStatus = 0;
  std::int32_t VpnStatus = 0;
};

struct DeviceStat {
  TextField<24> RadioFwVer{};
  TextField<18> PhoneNo{};
  TextField<20> ImeiNo{};
  TextField<20> FirmwareCarrier{};
  TextField<20> SerialNoOWL{};
};

struct FWVesion {
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  std::int32_t Build = 0;
  std::int32_t Type = 0;
};

struct NetworkInfo {
  std::int32_t SignalLevel = 0;
  TextField<16> ConnType{};
  TextField<32> NetworkName{};
};

struct RadioSystemInfo {
  std::uint8_t ServSts = 0;
  std::uint8_t DomainServ = 0;
  std::uint8_t RoamSts = 0;
  std::uint8_t ServMode = 0;
  std::uint8_t SimSts = 0;
};

struct RldSharedStat {
  SerEncapStat EncapStats;
  NetworkStat NetworkStats;
  DeviceStat DeviceStats;  // offset 44; two reserved bytes follow at 146
  FWVesion FirmwareStats;  // offset 148
  NetworkInfo CellularStats;
  RadioSystemInfo SystemStats;
};

// Decodes the little-endian record from its bytes.  Bytes beyond the end of
// `bytes` read as zero; bytes past the record are ignored.
RldSharedStat DecodeSharedStat(std::span<const std::uint8_t> bytes);

// Reads /tmp/SerEncapStat, creating it (mode 0644) when missing.  Never
// fails: all zero where the record cannot be read (logged).
RldSharedStat GetDeviceStats();

}  // namespace sys
