/*
 * Holds the two classification functions against one table that covers the broker's operations and
 * a few names that must not resolve. Each row is asked once for read-only and twice for releasing,
 * with and without an earlier owner, because the second answer may depend on that flag.
 */
#include "windows/runner/service/dispatch/broker_method_classes.h"

#include <gtest/gtest.h>

#include <string_view>

#include "windows/runner/service/broker/broker_operation.h"

namespace kivovpn::dispatch {
namespace {

// No row releases when owned but not when unowned: an operation that gives up an existing owner
// also gives up a claim made for its own request.
struct Case {
  std::string_view method;
  bool read_only;
  bool releases_when_owned;
  bool releases_when_unowned;
};

// Every operation once, in the broker's order.
constexpr Case kCases[] = {
    {"broker.shutdown", false, false, false},
    {"diagnostics.collectSnapshot", true, false, false},
    {"wireguard.isConnected", true, false, false},
    {"openvpn.isConnected", true, false, false},
    {"wireguard.isNetworkProtectionActive", true, false, false},
    {"openvpn.isNetworkProtectionActive", true, false, false},
    {"wireguard.networkProtectionStatus", true, false, false},
    {"openvpn.networkProtectionStatus", true, false, false},
    {"openvpn.isAvailable", true, false, false},
    {"wireguard.resolveApiAddresses", false, false, false},
    {"wireguard.reconnect", false, false, true},
    {"openvpn.reconnect", false, false, true},
    {"wireguard.disconnect", false, true, true},
    {"openvpn.disconnect", false, true, true},
    {"wireguard.suspendForMigration", false, false, false},
    {"openvpn.suspendForMigration", false, false, false},
    {"wireguard.resetIdentity", false, true, true},
    {"openvpn.deleteProfile", false, true, true},
    {"wireguard.prepareConnection", false, false, false},
    {"openvpn.prepareConnection", false, false, false},
    {"wireguard.getOrCreatePublicKey", false, false, true},
    {"wireguard.prepareIdentityForAccount", false, false, true},
    {"wireguard.recreateIdentityForAccount", false, false, true},
    {"openvpn.getOrCreateCsr", false, false, true},
    {"openvpn.renewCsr", false, false, true},
    {"wireguard.connect", false, false, false},
    {"openvpn.importAndConnect", false, false, false},
    // Names that are no operation, or differ from one in case only.
    {"", false, false, false},
    {"wireguard.Disconnect", false, false, false},
    {"WireGuard.isConnected", false, false, false},
};

TEST(BrokerMethodClasses, ClassifiesEveryOperation) {
  // The 3 stands for the rows at the end that name no operation. A new operation without a row
  // here stops the build, so its class has to be decided before the code compiles.
  static_assert(std::size(kCases) == broker::kBrokerOperationCount + 3);
  for (const Case& c : kCases) {
    // The method name is streamed into the message because the loop shares one line for all rows.
    EXPECT_EQ(IsReadOnlyBrokerMethod(c.method), c.read_only) << c.method;
    EXPECT_EQ(IsOwnershipReleasingMethod(c.method, true), c.releases_when_owned) << c.method;
    EXPECT_EQ(IsOwnershipReleasingMethod(c.method, false), c.releases_when_unowned) << c.method;
  }
}

}  // namespace
}  // namespace kivovpn::dispatch
