#include "platform/network_interfaces.h"

#include <gtest/gtest.h>

namespace orv::platform {
namespace {

// Every Linux host has its loopback interface up; it is listed and marked.
TEST(NetworkInterfaces, ListsTheLoopbackAddressMarked) {
  bool loopback_seen = false;
  for (const Ipv4InterfaceAddress& entry : ListIpv4Interfaces()) {
    EXPECT_FALSE(entry.address.empty());
    if (entry.address == "127.0.0.1") {
      EXPECT_TRUE(entry.loopback);
      loopback_seen = true;
    }
  }
  EXPECT_TRUE(loopback_seen);
}

}  // namespace
}  // namespace orv::platform
