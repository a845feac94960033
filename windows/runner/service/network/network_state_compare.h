// The comparison of an expected network state with an observed one, as bits of a network check
// result (command_control.h); the contract check and the postcondition check both use it.
#pragma once

#include <cstdint>

#include "windows/runner/service/network/network_lists.h"

namespace kivovpn::network {

enum class AdapterCondition : uint8_t { kFails, kHolds };
enum class DnsRuleReading : uint8_t { kUnreadable, kReadable };

// Exact text equality per list, in any order, extra observed entries allowed: 1 when the adapter
// condition fails, 2, 4, 8 when an expected address, route or DNS server is missing, 16 when DNS
// servers are expected and the DNS rule could not be read.
uint32_t CompareNetworkState(const NetworkLists& expected, const NetworkLists& observed,
                             AdapterCondition adapter, DnsRuleReading dns_rule);

}  // namespace kivovpn::network
