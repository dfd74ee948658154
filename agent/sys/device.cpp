#include "sys/device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "syslogger/syslogger.h"
#include "utils/devpath.h"
#include "utils/error.h"
#include "utils/ownfile.h"

namespace sys {
namespace {

// Sequential little-endian reader over the record's bytes.
class Reader {
 public:
  explicit Reader(const std::array<std::uint8_t, sharedStatSize>& b) : b_(b) {}

  std::int32_t I32() {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b_[pos_ + i];
    pos_ += 4;
    return static_cast<std::int32_t>(v);
  }
  std::uint8_t U8() { return b_[pos_++]; }
  template <std::size_t N>
  void Text(TextField<N>& out) {
    std::copy_n(b_.begin() + pos_, N, out.begin());
    pos_ += N;
  }
  void Skip(std::size_t n) { pos_ += n; }
  std::size_t Pos() const { return pos_; }

 private:
  const std::array<std::uint8_t, sharedStatSize>& b_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string TrimZeros(std::span<const std::uint8_t> field) {
  auto first = std::find_if(field.begin(), field.end(), [](std::uint8_t c) { return c != 0; });
  auto last = std::find_if(field.rbegin(), field.rend(), [](std::uint8_t c) { return c != 0; }).base();
  if (first >= last) return {};
  return std::string(first, last);
}

RldSharedStat DecodeSharedStat(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, sharedStatSize> b{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), b.size()), b.begin());
  Reader r(b);
  RldSharedStat s;
  auto& e = s.EncapStats;
  for (std::int32_t* f : {&e.DroppedSerialMsgs, &e.DroppedSerialBytes, &e.IPmessagesTx, &e.IPBytesTx, &e.SPBytesRx,
                          &e.ModbusCRCerr, &e.SPBytesTx, &e.IPMsgsRx, &e.DroppedIPMsgs})
    *f = r.I32();
  s.NetworkStats.WanStatus = r.I32();
  s.NetworkStats.VpnStatus = r.I32();
  r.Text(s.DeviceStats.RadioFwVer);
  r.Text(s.DeviceStats.PhoneNo);
  r.Text(s.DeviceStats.ImeiNo);
  r.Text(s.DeviceStats.FirmwareCarrier);
  r.Text(s.DeviceStats.SerialNoOWL);
  r.Skip(2);
  s.FirmwareStats.Major = r.I32();
  s.FirmwareStats.Minor = r.I32();
  s.FirmwareStats.Build = r.I32();
  s.FirmwareStats.Type = r.I32();
  s.CellularStats.SignalLevel = r.I32();
  r.Text(s.CellularStats.ConnType);
  r.Text(s.CellularStats.NetworkName);
  s.SystemStats.ServSts = r.U8();
  s.SystemStats.DomainServ = r.U8();
  s.SystemStats.RoamSts = r.U8();
  s.SystemStats.ServMode = r.U8();
  s.SystemStats.SimSts = r.U8();
  return s;
}

RldSharedStat GetDeviceStats() {
  const std::string path = utils::DevicePath("/tmp/SerEncapStat");
  // The record lives in a world-writable directory: a link planted at its
  // name is replaced (the writer re-creates its own), never followed.
  auto own = utils::OpenOwnFile(path, O_RDONLY, 0644);
  if (!own) {
    syslogger::Errorf("Could not access file %v: %v", path, own.error());
    return {};
  }
  if (!own->replaced.empty()) syslogger::Warningf("Replaced %s found at %s", own->replaced, path);
  const int fd = own->fd;
  RldSharedStat result;
  // Read, not copied from a mapping: the writer may keep the file shorter
  // than the record, or shorten it while it is looked at, and touching
  // mapped pages past its end raises SIGBUS. What it holds is read; the
  // rest reads as zero.
  std::array<std::uint8_t, sharedStatSize> bytes{};
  std::size_t held = 0;
  while (held < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + held, bytes.size() - held, static_cast<off_t>(held));
    if (n > 0) {
      held += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      syslogger::Errorf("Could not read file %v: %v", path, utils::SysError("read", path));
      break;
    }
  }
  result = DecodeSharedStat(std::span(bytes.data(), held));
  ::close(fd);
  return result;
}

}  // namespace sys
