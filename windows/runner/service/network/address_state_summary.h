// How the tunnel's expected addresses stand on its interface: there, usable, still being checked
// for duplicates, or found duplicated on the link.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::network {

struct AddressStateSummary {
  uint32_t expected = 0;
  uint32_t present = 0;
  uint32_t usable = 0;  // present in a preferred or tentative state on every matching row
  uint32_t tentative = 0;
  uint32_t duplicate = 0;
};

// Rows of `interface_index` with the address's family and bytes count. With prefix lengths (one
// per expected address, else every row is bad) a row of another on-link length is bad.
AddressStateSummary SummarizeAddressStates(
    const std::vector<platform::IpAddress>& expected, uint32_t interface_index,
    const std::vector<platform::UnicastAddress>& rows,
    const std::optional<std::vector<uint32_t>>& prefix_lengths);

}  // namespace kivovpn::network
