// The Modbus TCP server of tagrelay: one listening socket and at most five
// client connections, served by a single select loop.
#pragma once

#include <modbus/modbus.h>
#include <sys/select.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "registers.h"

namespace tagrelay {

inline constexpr int kMaxConnections = 5;

struct Server {
  VirtualMapping virt;
  modbus_t* ctx = nullptr;
  fd_set watched;
  int listenSocket = -1;
  int highestSocket = -1;
  uint8_t connections = 0;
  // Client sockets holding the start of a request whose rest has not come
  // yet, with the time it was first seen; they are checked on a short timer.
  std::map<int, std::chrono::steady_clock::time_point> partial;
};

enum class ServeResult { kInterrupted, kFailed };

// Frees the SMS lock, finds the address of interfaceName (none: all
// addresses; an empty name is looked up like any other), creates the
// libmodbus context and starts listening on port.
bool InitServer(Server& server, const char* interfaceName, int port);

// Serves requests until signalFd (a signalfd) becomes readable, or fails.
ServeResult Serve(Server& server, int signalFd);

// Closes the listening socket and every client connection.
void CloseAllConnections(Server& server);

}  // namespace tagrelay
