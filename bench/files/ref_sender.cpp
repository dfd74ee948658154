// Reference for the file transfer benchmark: sends N plain binary frames of
// 4096 bytes over a TLS WebSocket with the agent's own transport, as fast
// as it can (queued, as a file stream's parts go), then closes.
//   files_bench_sender URL CA_FILE TOTAL_BYTES
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "conn/session.h"
#include "conn/url.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL CA_FILE TOTAL_BYTES\n", argv[0]);
    return 2;
  }
  std::ifstream ca(argv[2]);
  std::stringstream pem;
  pem << ca.rdbuf();
  auto url = conn::ParseWsUrl(argv[1]);
  if (!url) return std::fprintf(stderr, "%s\n", url.error().message.c_str()), 1;
  conn::SessionHooks hooks;
  hooks.writeBuffer = 8192;  // as the agent's file stream sessions
  auto s = conn::Dial(*url, utils::TlsConfig(pem.str(), false), std::chrono::seconds(10), hooks);
  if (!s) return std::fprintf(stderr, "%s\n", s.error().message.c_str()), 1;
  long long total = std::atoll(argv[3]);
  std::string frame(4096, 'r');
  for (long long sent = 0; sent < total; sent += 4096) {
    if (total - sent < 4096) frame.resize(static_cast<size_t>(total - sent));
    if (auto st = (*s)->QueueBinary(frame); !st) return std::fprintf(stderr, "%s\n", st.error().message.c_str()), 1;
  }
  (*s)->WriteBinary("end");
  (*s)->Read();  // the receiver closes when it has everything
  return 0;
}
