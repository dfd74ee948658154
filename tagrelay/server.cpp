#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "device/rld.h"
#include "log.h"
#include "request.h"

namespace tagrelay {
namespace {

constexpr int kAddressAttempts = 10;
constexpr int kListenBacklog = 5;
// How long one reply may wait for room in a client's socket: a client that
// stops taking its replies must not stall the loop that serves the others.
constexpr timeval kReplySendLimit{2, 0};
// A request is handed to libmodbus only once it has come in whole, since
// libmodbus waits for the rest of a request it has begun and a client
// sending one byte at a time would stall the loop.  The rest of a request
// must come within kRequestLimit of its start; meanwhile the connection is
// checked every kPartialCheck.
constexpr auto kRequestLimit = std::chrono::seconds(2);
constexpr timespec kPartialCheck{0, 50'000'000};
constexpr int kHeaderLength = 7;  // MBAP header

void WaitOneSecond() {
  timespec left{1, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void Watch(Server& server, int socket) {
  FD_SET(socket, &server.watched);
  if (socket > server.highestSocket) server.highestSocket = socket;
}

void Unwatch(Server& server, int socket) {
  FD_CLR(socket, &server.watched);
  if (socket == server.highestSocket) --server.highestSocket;
}

bool StartListening(Server& server) {
  int socket = modbus_tcp_listen(server.ctx, kListenBacklog);
  if (socket < 0) return false;
  if (socket >= FD_SETSIZE) {
    close(socket);
    return false;
  }
  server.listenSocket = socket;
  Watch(server, socket);
  return true;
}

void StopListening(Server& server) {
  close(server.listenSocket);
  Unwatch(server, server.listenSocket);
  server.listenSocket = -1;
}

bool InterfaceAddress(const std::string& interfaceName, std::string& address) {
  for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
    char text[INET_ADDRSTRLEN] = {};
    if (getIPAddress(interfaceName.c_str(), text, sizeof text) == 0) {
      WaitOneSecond();
      address = text;
      return true;
    }
    log::Write(LOG_INFO, "Cannot get the interface IP address");
    WaitOneSecond();
  }
  log::Write(LOG_ERR, "Failed to retrieve IP address of interface %s", interfaceName.c_str());
  log::Write(LOG_INFO, "failed to get the interface IP address");
  return false;
}

void AcceptConnection(Server& server) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  int socket = accept(server.listenSocket, reinterpret_cast<sockaddr*>(&peer), &size);
  if (socket < 0) {
    log::Write(LOG_ERR, "Server accept() error");
    return;
  }
  if (socket >= FD_SETSIZE) {  // cannot be watched by select
    close(socket);
    return;
  }
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &kReplySendLimit, sizeof kReplySendLimit);
  Watch(server, socket);
  if (++server.connections >= kMaxConnections) StopListening(server);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  log::Write(LOG_NOTICE, "new connection from %s:%d on socket %d\n", text, ntohs(peer.sin_port), socket);
}

void CloseConnection(Server& server, int socket) {
  server.partial.erase(socket);
  if (smsWriteLock.holder == socket) {
    log::Write(LOG_NOTICE, "SMS registers lock released by socket %d", socket);
    FreeSmsLock();
  }
  log::Write(LOG_NOTICE, "connection closed on socket %d\n", socket);
  close(socket);
  Unwatch(server, socket);
  if (server.connections-- == kMaxConnections && !StartListening(server)) {
    log::Write(LOG_INFO, "failed to setup server listen instance");
  }
}

// A reply that failed because the client does not take it (send time limit
// reached, sent in part) or is gone; other failures (a function libmodbus
// does not answer) leave the connection as it is.
bool ReplyUndelivered(int replied) {
  return replied < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EMBBADDATA || errno == EPIPE ||
                         errno == ECONNRESET);
}

// Takes the next request off the socket: one that PeekRequest found whole,
// `length` bytes long, in one read (the bytes libmodbus would read in two,
// each after a select of its own); any other (end of stream, errors, a
// request too long to be valid) through libmodbus, which reports it.
int ReceiveRequest(Server& server, int socket, int length, uint8_t* request) {
  if (length <= 0) return modbus_receive(server.ctx, request);
  int got = 0;
  while (got < length) {
    ssize_t n = recv(socket, request + got, length - got, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += static_cast<int>(n);
  }
  return length;
}

void ServeClient(Server& server, int socket, int whole) {
  uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
  modbus_set_socket(server.ctx, socket);
  int length = ReceiveRequest(server, socket, whole, request);
  if (length > 0) {
    int replied;
    if (SmsLockAllows(socket, request, length, modbus_get_header_length(server.ctx))) {
      replied = VirtualReply(server.ctx, request, length, server.virt);
    } else {
      log::Write(LOG_NOTICE, "SMS registers locked by another slave");
      replied = modbus_reply_exception(server.ctx, request, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    }
    if (ReplyUndelivered(replied)) CloseConnection(server, socket);
  } else if (length < 0) {
    CloseConnection(server, socket);
  }
}

enum class Pending { kNothing, kPart, kWhole };

// How much of the next request has arrived, measured by the rule libmodbus
// reads a request with: the function code fixes the bytes after it, and the
// write-multiple functions add the byte count they carry.  End of stream,
// errors and requests too long to be valid count as whole: libmodbus
// receives them at once and reports them.  `whole` is the length of a
// request that has come in whole, 0 for anything else.
Pending PeekRequest(int socket, int& whole) {
  whole = 0;
  uint8_t data[MODBUS_TCP_MAX_ADU_LENGTH];
  ssize_t n = recv(socket, data, sizeof data, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Pending::kNothing : Pending::kWhole;
  if (n == 0) return Pending::kWhole;
  if (n < kHeaderLength + 1) return Pending::kPart;
  const int function = data[kHeaderLength];
  int meta = 0;
  if (function <= MODBUS_FC_WRITE_SINGLE_REGISTER) meta = 4;
  else if (function == MODBUS_FC_WRITE_MULTIPLE_COILS || function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) meta = 5;
  else if (function == MODBUS_FC_MASK_WRITE_REGISTER) meta = 6;
  else if (function == MODBUS_FC_WRITE_AND_READ_REGISTERS) meta = 9;
  if (n < kHeaderLength + 1 + meta) return Pending::kPart;
  int count = 0;
  if (function == MODBUS_FC_WRITE_MULTIPLE_COILS || function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
    count = data[kHeaderLength + 5];
  } else if (function == MODBUS_FC_WRITE_AND_READ_REGISTERS) {
    count = data[kHeaderLength + 9];
  }
  const int length = kHeaderLength + 1 + meta + count;
  if (length > MODBUS_TCP_MAX_ADU_LENGTH) return Pending::kWhole;
  if (n < length) return Pending::kPart;
  whole = length;
  return Pending::kWhole;
}

// Serves the connections whose partial request has come in whole since,
// and closes those whose request took too long.
void CheckPartial(Server& server) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = server.partial.begin(); it != server.partial.end();) {
    const int socket = it->first;
    const bool late = now - it->second >= kRequestLimit;
    int whole;
    const Pending pending = PeekRequest(socket, whole);
    if (pending == Pending::kPart && !late) {
      ++it;
      continue;
    }
    it = server.partial.erase(it);
    if (pending == Pending::kWhole)
      ServeClient(server, socket, whole);
    else if (pending == Pending::kPart) CloseConnection(server, socket);
  }
}

}  // namespace

bool InitServer(Server& server, const char* interfaceName, int port) {
  FreeSmsLock();
  FD_ZERO(&server.watched);
  std::string address = "0.0.0.0";
  if (interfaceName != nullptr && !InterfaceAddress(interfaceName, address)) return false;
  if (server.ctx != nullptr) modbus_free(server.ctx);
  server.ctx = modbus_new_tcp(address.c_str(), port);
  if (server.ctx == nullptr) {
    log::Write(LOG_ERR, "failed to allocate Modbus Server context");
    return false;
  }
  if (!StartListening(server)) {
    log::Write(LOG_INFO, "failed to setup server listen instance");
    return false;
  }
  return true;
}

ServeResult Serve(Server& server, int signalFd) {
  for (;;) {
    fd_set readable = server.watched;
    for (const auto& [socket, since] : server.partial) FD_CLR(socket, &readable);
    FD_SET(signalFd, &readable);
    const timespec* limit = server.partial.empty() ? nullptr : &kPartialCheck;
    if (pselect(std::max(server.highestSocket, signalFd) + 1, &readable, nullptr, nullptr, limit, nullptr) < 0) {
      if (errno == EINTR) continue;
      return ServeResult::kFailed;
    }
    if (FD_ISSET(signalFd, &readable)) return ServeResult::kInterrupted;
    CheckPartial(server);
    for (int socket = 0; socket <= server.highestSocket; ++socket) {
      if (!FD_ISSET(socket, &readable) || !FD_ISSET(socket, &server.watched)) continue;
      if (socket == server.listenSocket) {
        AcceptConnection(server);
        continue;
      }
      int whole;
      switch (PeekRequest(socket, whole)) {
        case Pending::kWhole:
          ServeClient(server, socket, whole);
          break;
        case Pending::kPart: server.partial.emplace(socket, std::chrono::steady_clock::now()); break;
        case Pending::kNothing: break;
      }
    }
  }
}

void CloseAllConnections(Server& server) {
  log::Write(LOG_INFO, "Closing modbus connections");
  for (int socket = 0; socket <= server.highestSocket; ++socket) {
    if (FD_ISSET(socket, &server.watched) && close(socket) != 0) break;
  }
  FD_ZERO(&server.watched);
  server.partial.clear();
  FreeSmsLock();
  server.connections = 0;
  server.listenSocket = -1;
  server.highestSocket = -1;
}

}  // namespace tagrelay
