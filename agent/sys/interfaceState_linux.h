#pragma once
// The link monitor: a routing-netlink socket whose link messages become
// change signals, and which tells tagrelay when a link stops running.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/chan.h"
#include "utils/error.h"
#include "utils/thread.h"

namespace sys {

// One netlink message: its header fields and its payload.
struct NetlinkMessage {
  std::uint16_t Type = 0;
  std::uint16_t Flags = 0;
  std::uint32_t Seq = 0;
  std::uint32_t Pid = 0;
  std::string Data;
};

// Splits one received datagram into its messages.  Fewer than 16 bytes
// fail with "Got short response from netlink"; a header whose length is
// below 16 or runs past the datagram fails with "invalid argument".
utils::Expected<std::vector<NetlinkMessage>> ParseNetlinkMessages(std::string_view datagram);

// Whether `m` reports a link change.  A link reported as not running also
// calls `onNotRunning`.  Neighbour messages and the end of a multi-part
// message are no change; other types are logged as unknown.
bool checkMessage(const NetlinkMessage& m, const std::function<void()>& onNotRunning);

// Sends SIGUSR1 to the running tagrelay ("pgrep -f tagrelay", "kill -10"),
// so that it re-reads its interface address.
void SignalTagrelay();

class LinkMonitor {
 public:
  // Opens the routing-netlink socket (link, neighbour and traffic-control
  // groups) and starts the receiver and monitor tasks, which put `true` on
  // `consumer` for every link change while it holds fewer than 512 items.
  // When the socket cannot be set up this is logged and nothing runs: the
  // consumer then never receives anything.
  LinkMonitor(utils::ChanPtr<bool> consumer, std::function<void()> onNotRunning = SignalTagrelay);
  // Stops both tasks (also in the middle of a hand-over) and closes the socket.
  ~LinkMonitor();
  LinkMonitor(const LinkMonitor&) = delete;
  LinkMonitor& operator=(const LinkMonitor&) = delete;

  bool Running() const { return fd_ >= 0; }

 private:
  void getNotification();
  void monitor();

  utils::ChanPtr<bool> consumer_;
  std::function<void()> onNotRunning_;
  int fd_ = -1;
  int wakeFd_ = -1;  // eventfd: wakes the receiver's poll at stop
  utils::StopSignal stop_;
  utils::ChanPtr<NetlinkMessage> messages_ = utils::MakeChan<NetlinkMessage>(1024);
  utils::Thread receiver_;
  utils::Thread monitor_;
};

}  // namespace sys
