/*
 * Reads the whole route table, picks the routes on one interface that the system does not keep
 * there itself, and deletes them as one list of commands. Picking is finished before the first
 * deletion, so the table is not walked while it changes.
 */
#include "windows/runner/service/network/delete_all_routes_action.h"

#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/network/network_command_action.h"

namespace kivovpn::network {
namespace {

bool IsPrefix(const platform::IpPrefix& prefix, std::string_view address, uint8_t length) {
  return prefix.length == length && platform::ParseIpAddress(address) == prefix.address;
}

// Routes the system keeps on every interface: multicast, broadcast and IPv6 link-local.
bool IsKept(const platform::IpPrefix& destination) {
  if (destination.address.family == platform::IpFamily::kIpv4) {
    return IsPrefix(destination, "224.0.0.0", 4) || IsPrefix(destination, "255.255.255.255", 32);
  }
  if (IsPrefix(destination, "ff00::", 8)) return true;
  const auto& bytes = destination.address.bytes;
  // The first 64 bits must be exactly fe80::/64. So fe80::/64 and fe80::1/128 are kept, but
  // fe80::/10 is too short and fe80:0:0:1::/64 has a bit set in its eighth byte; both are deleted.
  const bool link_local = bytes[0] == 0xfe && bytes[1] == 0x80 && bytes[2] == 0 && bytes[3] == 0 &&
                          bytes[4] == 0 && bytes[5] == 0 && bytes[6] == 0 && bytes[7] == 0;
  return link_local && destination.length >= 64;
}

}  // namespace

std::string ActionDeleteAllRoutesOnInterface::ToString() const {
  return "ActionDeleteAllRoutesOnInterface iface_index=" + std::to_string(interface_index_);
}

ActionResult ActionDeleteAllRoutesOnInterface::Execute(std::ostream& log) {
  log << ToString() << "\n";
  uint32_t error = platform::kErrorSuccess;
  auto interfaces = platform::NetworkInterfaces::Open(error);
  std::vector<platform::NetworkRoute> routes;
  if (!interfaces || interfaces->ListRoutes(routes) != platform::kErrorSuccess) {
    return ActionFailure{"cannot enumerate IPv4 routes on VPN interface"};
  }
  std::vector<platform::IpPrefix> stale;
  for (const auto& route : routes) {
    if (route.interface_index == interface_index_ && !IsKept(route.destination)) {
      stale.push_back(route.destination);
    }
  }
  // With nothing stale the action succeeds here, before the interface lookup, whose failure would
  // otherwise fail an action that has no work.
  if (stale.empty()) return std::nullopt;
  const auto interface = CommandInterface::FromIndex(*interfaces, interface_index_);
  if (!interface) return ActionFailure{"cannot clear stale routes from VPN interface"};
  ActionList deletions;
  for (const auto& destination : stale) {
    auto command = NetworkCommand::IpRoute(CommandStep::kDelete, destination, *interface,
                                           std::nullopt, std::nullopt);
    if (command) deletions.Add(std::make_shared<NetworkCommandAction>(std::move(*command)));
  }
  // Execute hands back the failed deletions, so a single one is enough to fail this action.
  if (!deletions.Execute(log).empty()) {
    return ActionFailure{"cannot clear stale routes from VPN interface"};
  }
  return std::nullopt;
}

}  // namespace kivovpn::network
