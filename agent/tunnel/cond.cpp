// bridgeSetup: set once, by the first successful SetUpBridge, read by New.
#include <atomic>
#include <cstdint>

#include "tunnel/bridge.h"

namespace tunnel {
namespace {
std::atomic<std::uint32_t> bridgeSetup{0};
}

void setDone() {
  std::uint32_t expected = 0;
  bridgeSetup.compare_exchange_strong(expected, 1);
}

bool isDone() { return bridgeSetup.load() == 1; }

void resetForTest() { bridgeSetup.store(0); }

}  // namespace tunnel
