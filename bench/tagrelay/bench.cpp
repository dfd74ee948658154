// Load helpers for the tagrelay benchmark.
//   tagrelay_bench server PORT
//       a plain libmodbus server on 127.0.0.1:PORT with the same tables as
//       tagrelay (148 holding, 200 input registers), one client at a time
//   tagrelay_bench client PORT input|holding SECONDS
//       reads 10 registers from address 0 in a loop for SECONDS and prints
//       the requests per second and the number of requests
#include <modbus/modbus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Server(int port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 148, 200);
  if (ctx == nullptr || mapping == nullptr) return 1;
  int listener = modbus_tcp_listen(ctx, 5);
  if (listener < 0) return 1;
  for (;;) {
    if (modbus_tcp_accept(ctx, &listener) < 0) return 1;
    uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      int length = modbus_receive(ctx, request);
      if (length < 0) break;
      if (length > 0) modbus_reply(ctx, request, length, mapping);
    }
    close(modbus_get_socket(ctx));
  }
}

int Client(int port, bool input, double seconds) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == nullptr || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
    return 1;
  }
  uint16_t registers[10];
  long requests = 0;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  auto now = start;
  while (now < deadline) {
    for (int i = 0; i < 100; ++i) {
      int rc = input ? modbus_read_input_registers(ctx, 0, 10, registers) : modbus_read_registers(ctx, 0, 10, registers);
      if (rc != 10) {
        std::fprintf(stderr, "read: %s\n", modbus_strerror(errno));
        return 1;
      }
    }
    requests += 100;
    now = std::chrono::steady_clock::now();
  }
  double elapsed = std::chrono::duration<double>(now - start).count();
  std::printf("%.0f %ld\n", requests / elapsed, requests);
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "server") == 0) return Server(std::atoi(argv[2]));
  if (argc == 5 && std::strcmp(argv[1], "client") == 0) {
    return Client(std::atoi(argv[2]), std::strcmp(argv[3], "input") == 0, std::atof(argv[4]));
  }
  std::fprintf(stderr, "usage: %s server PORT | client PORT input|holding SECONDS\n", argv[0]);
  return 2;
}
