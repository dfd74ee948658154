#include "sys/interfaceState_linux.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "syslogger/syslogger.h"
#include "utils/process.h"
#include "utils/select.h"

namespace sys {
namespace {

constexpr size_t kHeaderLen = 16;  // struct nlmsghdr
// Link, neighbour and traffic-control notifications.
constexpr std::uint32_t kGroups = RTMGRP_LINK | RTMGRP_NEIGH | RTMGRP_TC;  // 13
constexpr size_t kNotifyThreshold = 1024;

template <class T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

utils::Expected<std::vector<NetlinkMessage>> ParseNetlinkMessages(std::string_view b) {
  if (b.size() < kHeaderLen) return utils::Fail("Got short response from netlink");
  std::vector<NetlinkMessage> out;
  while (b.size() >= kHeaderLen) {
    const auto len = Load<std::uint32_t>(b.data());
    const size_t aligned = (static_cast<size_t>(len) + NLMSG_ALIGNTO - 1) & ~static_cast<size_t>(NLMSG_ALIGNTO - 1);
    // len first: on a 32-bit system the padded length of a length near 4 GiB wraps to 0.
    if (len < kHeaderLen || len > b.size() || aligned > b.size()) return utils::Fail("invalid argument");
    NetlinkMessage m;
    m.Type = Load<std::uint16_t>(b.data() + 4);
    m.Flags = Load<std::uint16_t>(b.data() + 6);
    m.Seq = Load<std::uint32_t>(b.data() + 8);
    m.Pid = Load<std::uint32_t>(b.data() + 12);
    m.Data.assign(b.data() + kHeaderLen, len - kHeaderLen);
    out.push_back(std::move(m));
    b.remove_prefix(aligned);
  }
  return out;
}

bool checkMessage(const NetlinkMessage& m, const std::function<void()>& onNotRunning) {
  switch (m.Type) {
    case NLMSG_DONE:
      syslogger::Debug("done Message received");
      return false;
    case RTM_NEWNEIGH:
    case RTM_DELNEIGH:
      return false;
    case RTM_NEWLINK: {
      if (m.Data.size() < sizeof(ifinfomsg)) {
        syslogger::Error("Received netlink notification error: ", "short link message");
        return false;
      }
      const auto flags = Load<std::uint32_t>(m.Data.data() + offsetof(ifinfomsg, ifi_flags));
      if (flags & IFF_RUNNING) {
        syslogger::Notice("Interface state changed to running");
      } else {
        syslogger::Warning("Interface state changed to NOT running");
        if (onNotRunning) onNotRunning();
      }
      return true;
    }
    default:
      syslogger::Error("unknown header type");
      return false;
  }
}

void SignalTagrelay() {
  auto out = utils::Run({"pgrep", "-f", "tagrelay"});
  if (!out) syslogger::Debug("Output from pgrep Error", out.error());
  syslogger::Debug("Output from pgrep", out.value_or(""));
  if (!out || out->size() < 3) return;
  const std::string pid = out->substr(0, out->size() - 1);
  syslogger::Notice("Sending SIGUSR1 signal to tagrelay");
  auto result = utils::Run({"kill", "-10", pid});
  syslogger::Debug("Result from kill", result.value_or(""));
}

LinkMonitor::LinkMonitor(utils::ChanPtr<bool> consumer, std::function<void()> onNotRunning)
    : consumer_(std::move(consumer)), onNotRunning_(std::move(onNotRunning)) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    syslogger::Error("Failed to get net link, err: ", utils::SysError("socket", "netlink"));
    return;
  }
  sockaddr_nl lsa{};
  lsa.nl_family = AF_NETLINK;
  lsa.nl_pid = 0;  // the kernel assigns the port id
  lsa.nl_groups = kGroups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&lsa), sizeof lsa) != 0) {
    syslogger::Error("Failed to get net link, err: ", utils::SysError("bind", "netlink"));
    ::close(fd);
    return;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    syslogger::Error("Failed to get net link, err: ", utils::SysError("eventfd", "netlink"));
    ::close(fd);
    return;
  }
  fd_ = fd;
  receiver_ = utils::StartWhenPossible("link-receiver", [this] { getNotification(); }, syslogger::TaskStartFailed);
  monitor_ = utils::StartWhenPossible("link-monitor", [this] { monitor(); }, syslogger::TaskStartFailed);
}

LinkMonitor::~LinkMonitor() {
  stop_.Stop();
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  receiver_.Join();
  monitor_.Join();
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void LinkMonitor::getNotification() {
  std::string buf(static_cast<size_t>(::sysconf(_SC_PAGESIZE)), '\0');
  while (!stop_.Stopped()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      syslogger::Error("Received netlink notification error: ", utils::SysError("poll", "netlink"));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      syslogger::Error("Received netlink notification error: ", utils::SysError("recvfrom", "netlink"));
      continue;
    }
    auto msgs = ParseNetlinkMessages(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!msgs) {
      syslogger::Error("Received netlink notification error: ", msgs.error());
      continue;
    }
    for (auto& m : *msgs) {
      bool stopped = false;
      utils::Select sel;
      sel.OnSend(messages_, std::move(m), [] {});
      sel.OnRecv(stop_.C(), [&] { stopped = true; });
      sel.Wait();
      if (stopped) return;
    }
  }
}

void LinkMonitor::monitor() {
  bool running = true;
  while (running) {
    std::optional<NetlinkMessage> m;
    utils::Select sel;
    sel.OnRecv(messages_, [&](std::optional<NetlinkMessage> v) { m = std::move(v); });
    sel.OnRecv(stop_.C(), [&] { running = false; });
    sel.Wait();
    if (!running || !m) break;
    if (!checkMessage(*m, onNotRunning_)) continue;
    if (consumer_->Len() >= kNotifyThreshold / 2) continue;
    utils::Select hand;
    hand.OnSend(consumer_, true, [] {});
    hand.OnRecv(stop_.C(), [&] { running = false; });
    hand.Wait();
  }
}

}  // namespace sys
