// The network contract a connect request fixes (the addresses, default routes and DNS servers the
// server is expected to push) and the check of pushed settings against it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "windows/runner/ovpn/client/tun_builder_capture.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/network_lists.h"

namespace kivovpn::network {

enum class Ipv6Tunnel : uint8_t { kDisabled, kEnabled };

// One IPv4 prefix ("10.8.0.2/24"), and with IPv6 a second, IPv6 one; at least one DNS server, each
// an IPv4 address. The canonical addresses with their prefix lengths, the half-default routes of
// each family and the canonical servers become the contract in `out`, marked recorded. False
// leaves `out` untouched.
bool BuildNetworkContract(const std::vector<std::string>& addresses, Ipv6Tunnel ipv6,
                          const std::vector<std::string>& dns_servers, CommandControl* out);

// The pushed IPv4 tunnel address's prefix length, then the IPv6 one's unless IPv6 is blocked.
std::vector<uint32_t> CollectTunnelPrefixLengths(const ovpn::TunBuilderCapture& pull);

// The pushed tunnel addresses, default routes and first DNS server's addresses, in canonical text
// ("UNSPEC" for a server that is not an address); IPv6 ones left out when IPv6 is blocked.
NetworkLists DescribePulledNetwork(const ovpn::TunBuilderCapture& pull);

// The pushed settings against the bound control's contract. A mismatch (or no control) stores the
// bits as the control's check mask, records a postcondition failure of the first failing kind with
// code 13, and gives false.
bool CheckPulledNetworkContract(const ovpn::TunBuilderCapture& pull);

// What the postcondition failures record beside their kind.
inline constexpr uint32_t kNetworkMismatchCode = 13;

// The failure kind a check mask records: adapter, then addresses, routes, DNS.
NetworkCommandKind PostconditionKindOf(uint32_t mask);

}  // namespace kivovpn::network
