/*
 * Turns the number of a network step into its report name by indexing a constant table.
 */
#include "windows/runner/common/diagnostic_words/network_command_kind.h"

#include <array>

namespace kivovpn::network {

std::string_view NetworkCommandName(uint32_t kind) {
  // An entry's position is its enumerator's value, so 11 gives "route_lookup"; inserting a name
  // midway shifts every later one.
  static constexpr std::array<std::string_view, kNetworkCommandKindCount> kNames = {
      "none",
      "command_other",
      "command_route_add",
      "command_route_delete",
      "command_address_set",
      "command_address_delete",
      "command_interface",
      "command_dns_set",
      "command_dns_add",
      "command_dns_delete",
      "command_dns_flush",
      "route_lookup",
      "route_create",
      "route_remove",
      "setup_actions",
      "postcondition_adapter",
      "postcondition_address",
      "postcondition_route",
      "postcondition_dns",
      "postcondition_read_adapter",
      "postcondition_read_routes",
      "postcondition_read_nrpt",
      "dns_manager_open",
      "dns_service_open",
      "dns_notify",
      "dns_gpo_notify",
  };
  // The bound is checked before indexing, so 25 is the last named kind and 26 reads "unknown".
  return kind < kNames.size() ? kNames[kind] : "unknown";
}

}  // namespace kivovpn::network
