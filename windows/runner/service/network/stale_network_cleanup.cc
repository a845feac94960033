/*
 * Removes leftover DNS policy and then leftover routes, trying the second whatever became of the
 * first, and joins the two results into one answer.
 */
#include "windows/runner/service/network/stale_network_cleanup.h"

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/service/network/dns_policy_cleanup.h"

namespace kivovpn::network {

bool CleanupStaleNetworkState(const platform::SystemPaths& paths) {
  const bool dns_clean = CleanupStaleDnsPolicy(paths);
  uint32_t error = platform::kErrorSuccess;
  const auto interfaces = platform::NetworkInterfaces::Open(error);
  uint32_t deleted = 0;
  // Without an opened interface object nothing is deleted and the routes count as not clean.
  const bool routes_clean =
      interfaces && interfaces->DeleteOwnRoutes(deleted) == platform::kErrorSuccess;
  return dns_clean && routes_clean;
}

}  // namespace kivovpn::network
