/*
 * Checks which interface changes IsNetworkAvailableChange counts, using the real interface list
 * and the index of "lo" rather than a fake.
 */
#include "windows/runner/client/window/network_events.h"

#include <gtest/gtest.h>

#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client {
namespace {

using platform::IpFamily;
using platform::NetworkChange;
using platform::NetworkChangeKind;

// Read against this namespace's own interfaces: loopback is always there and up.
TEST(NetworkEvents, OnlyAChangeThatLeavesAConnectedInterfaceCounts) {
  uint32_t error = 0;
  auto interfaces = platform::NetworkInterfaces::Open(error);
  ASSERT_NE(interfaces, nullptr) << error;
  platform::NetworkLink loopback;
  ASSERT_EQ(interfaces->LinkByName("lo", loopback), platform::kErrorSuccess);

  struct Case {
    NetworkChange change;
    bool available;
  };
  // The third row names the same loopback as the first two, so the delete kind alone rules it out;
  // the last has a kind that counts for loopback but an index that resolves to nothing.
  const Case cases[] = {
      {{IpFamily::kIpv4, loopback.index, NetworkChangeKind::kParameterChange}, true},
      {{IpFamily::kIpv6, loopback.index, NetworkChangeKind::kAddInstance}, true},
      {{IpFamily::kIpv4, loopback.index, NetworkChangeKind::kDeleteInstance}, false},
      {{IpFamily::kIpv4, 0x7FFFFFF0u, NetworkChangeKind::kAddInstance}, false},  // no such interface
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNetworkAvailableChange(c.change), c.available)
        << c.change.interface_index;
  }
}

}  // namespace
}  // namespace kivovpn::client
