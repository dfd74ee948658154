// tagrelay's request path: client byte streams received by libmodbus, the
// SMS lock check and the answer from the register tables, as the server
// loop runs them, against the simulated device.
//
// An input is a series of chunks: a control byte (bit 0: which of two
// clients sends, bit 1: that client disconnects after it), a length byte and
// that many bytes of the client's stream.  After each chunk the server takes
// every request the stream holds; a request left incomplete ends the
// connection, as the server's time limit for a partial request does.
//
// Checked: every answer is one well-formed frame for its request (same
// transaction and protocol, a length that matches, same unit, the function or
// its exception), and while one client holds the SMS lock nothing the other
// sends changes the locked registers.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "registers.h"
#include "request.h"

namespace {

constexpr int kHeader = 7;
constexpr int kLockedFirst = 2;  // the lock's range, as far as the table reaches

struct Client {
  int server = -1;  // the end the server reads and answers on
  int peer = -1;    // the client's end
};

struct Relay {
  std::string root;
  modbus_t* ctx = nullptr;
  tagrelay::VirtualMapping virt;
  Relay() {
    char dir[] = "/tmp/tagrelay-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    root = dir;
    ::setenv("DEVICE_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/vlmr/sim/eip");
    ctx = modbus_new_tcp("127.0.0.1", 502);
    if (ctx == nullptr || !tagrelay::CreateVirtualMapping(virt)) std::abort();
    // The whole stream is in the socket before the server reads: a request
    // cut short fails at once instead of after libmodbus's byte time-out.
    modbus_set_byte_timeout(ctx, 0, 1);
    // libmodbus sleeps this long before it flushes the rest of a stream
    // after a request with bad values: the stream is all there already.
    modbus_set_response_timeout(ctx, 0, 1);
  }
  ~Relay() {
    tagrelay::FreeVirtualMapping(virt);
    modbus_free(ctx);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  // Every input starts from the same tables, lock and device: two SMS in
  // the inbox, nothing sent.
  void Reset() {
    modbus_mapping_t* m = virt.mapping;
    std::fill_n(m->tab_registers, m->nb_registers, 0);
    std::fill_n(m->tab_input_registers, m->nb_input_registers, 0);
    tagrelay::FreeSmsLock();
    std::string inbox(2 * 216, '\0');
    for (std::size_t i = 0; i < inbox.size(); ++i) inbox[i] = static_cast<char>('0' + i % 43);
    std::ofstream(root + "/vlmr/sim/eip/sms_inbox", std::ios::binary | std::ios::trunc) << inbox;
    std::ofstream(root + "/vlmr/sim/eip/sms_sent", std::ios::trunc);
  }
};

Relay& TheRelay() {
  static Relay relay;
  return relay;
}

void Open(Client& c) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  c.server = fds[0];
  c.peer = fds[1];
  ::fcntl(c.peer, F_SETFL, O_NONBLOCK);
}

void Close(Client& c) {
  if (c.server < 0) return;
  if (smsWriteLock.holder == c.server) tagrelay::FreeSmsLock();
  ::close(c.server);
  ::close(c.peer);
  c = Client{};
}

int Pending(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

std::string Hex(const std::uint8_t* p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x ", p[i]);
    s += b;
  }
  return s;
}

void CheckAnswer(const std::uint8_t* req, int length, int replied, int peer) {
  std::array<std::uint8_t, 1024> rsp;
  const ssize_t got = ::recv(peer, rsp.data(), rsp.size(), MSG_DONTWAIT);
  const int n = got < 0 ? 0 : static_cast<int>(got);
  if (replied <= 0) {
    if (n != 0) fuzz::Fail("answer sent although the reply reports none: " + Hex(rsp.data(), n));
    return;
  }
  const std::string what = "request " + Hex(req, length) + "answered " + Hex(rsp.data(), n);
  if (n != replied) fuzz::Fail("reply length differs from what was sent: " + what);
  if (n < kHeader + 2 || n > MODBUS_TCP_MAX_ADU_LENGTH) fuzz::Fail("answer of impossible length: " + what);
  // The protocol field is copied from the request, except in libmodbus's
  // exception answers, which write 0.
  const int lengthField = rsp[4] << 8 | rsp[5];
  const bool protocol = (rsp[2] == req[2] && rsp[3] == req[3]) || (rsp[2] == 0 && rsp[3] == 0);
  if (rsp[0] != req[0] || rsp[1] != req[1] || !protocol || lengthField != n - 6 || rsp[6] != req[6])
    fuzz::Fail("answer header does not match the request: " + what);
  // libmodbus marks an exception by adding 0x80 to the function code, which
  // wraps for the invalid codes 0x80 and above.
  const int function = req[kHeader];
  if (rsp[kHeader] == ((function + 0x80) & 0xFF)) {
    if (n != kHeader + 2) fuzz::Fail("exception answer of wrong length: " + what);
  } else if (rsp[kHeader] != function) {
    fuzz::Fail("answer for another function: " + what);
  }
}

// Takes and answers every request in the client's stream; false when the
// connection ended.
bool Serve(Relay& relay, Client& c, const Client& other) {
  while (Pending(c.server) > 0) {
    std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    modbus_set_socket(relay.ctx, c.server);
    const int length = modbus_receive(relay.ctx, request);
    if (length < 0) return false;
    if (length == 0) continue;
    // The request as received, in a buffer of its own length, so that a
    // read past it is reported.
    std::vector<std::uint8_t> req(request, request + length);
    modbus_mapping_t* m = relay.virt.mapping;
    const bool otherHolds = other.server >= 0 && smsWriteLock.holder == other.server;
    const std::vector<std::uint16_t> locked(m->tab_registers + kLockedFirst, m->tab_registers + m->nb_registers);
    int replied;
    if (tagrelay::SmsLockAllows(c.server, req.data(), length, modbus_get_header_length(relay.ctx))) {
      replied = tagrelay::VirtualReply(relay.ctx, req.data(), length, relay.virt);
    } else {
      replied = modbus_reply_exception(relay.ctx, req.data(), MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    }
    CheckAnswer(req.data(), length, replied, c.peer);
    if (otherHolds && !std::equal(locked.begin(), locked.end(), m->tab_registers + kLockedFirst))
      fuzz::Fail("a client without the SMS lock changed the locked registers: " + Hex(req.data(), length));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Relay& relay = TheRelay();
  relay.Reset();
  Client clients[2];
  std::size_t i = 0;
  while (i + 2 <= size) {
    const int control = data[i];
    const std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
    const std::uint8_t* chunk = data + i + 2;
    i += 2 + n;
    Client& c = clients[control & 1];
    if (c.server < 0) Open(c);
    if (n > 0 && ::send(c.peer, chunk, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) std::abort();
    if (!Serve(relay, c, clients[(control & 1) ^ 1]) || (control & 2) != 0) Close(c);
  }
  Close(clients[0]);
  Close(clients[1]);
  return 0;
}
