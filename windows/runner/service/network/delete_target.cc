/*
 * Reads the live route or address table after a failed delete and looks for the command's target.
 * Anything that prevents a full look gives false, so the failure stands unless absence is proven.
 */
#include "windows/runner/service/network/delete_target.h"

#include <algorithm>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::network {

bool IsDeleteTargetAbsent(const NetworkCommand& command) {
  const auto& target = command.delete_target();
  if (!target) return false;
  uint32_t error = platform::kErrorSuccess;
  auto interfaces = platform::NetworkInterfaces::Open(error);
  if (!interfaces) return false;
  if (target->kind == CommandDeleteTarget::Kind::kRoute) {
    std::vector<platform::NetworkRoute> routes;
    if (interfaces->ListRoutes(routes) != platform::kErrorSuccess) return false;
    return std::none_of(routes.begin(), routes.end(), [&](const platform::NetworkRoute& row) {
      return row.interface_index == target->interface_index && row.destination == target->prefix &&
             (!target->next_hop || row.next_hop == *target->next_hop);
    });
  }
  std::vector<platform::UnicastAddress> addresses;
  if (interfaces->ListUnicastAddresses(addresses) != platform::kErrorSuccess) return false;
  return std::none_of(addresses.begin(), addresses.end(), [&](const platform::UnicastAddress& row) {
    return row.interface_index == target->interface_index &&
           row.address.address == target->prefix.address;
  });
}

}  // namespace kivovpn::network
