#include "sys/interface.h"

#include <gtest/gtest.h>

namespace sys {
namespace {

TEST(GetNetworkInterfaceByName, LoopbackFlagsAndNoAddresses) {
  auto lo = GetNetworkInterfaceByName("lo");
  ASSERT_TRUE(lo.has_value()) << lo.error().message;
  EXPECT_EQ(lo->Name, "lo");
  EXPECT_TRUE(lo->Loopback);
  EXPECT_FALSE(lo->Broadcast);
  EXPECT_FALSE(lo->Pointtopoint);
  EXPECT_EQ(lo->MacAddress, "");       // all-zero address: none
  EXPECT_TRUE(lo->IpAddresses.empty());  // "lo..." interfaces list none
}

TEST(GetNetworkInterfaceByName, UnknownInterfaceIsTheSystemsFailure) {
  for (const std::string name : {"nosuchif0", "", "averyveryverylongname0"}) {
    auto r = GetNetworkInterfaceByName(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message, "route ip+net: no such network interface");
  }
}

}  // namespace
}  // namespace sys
