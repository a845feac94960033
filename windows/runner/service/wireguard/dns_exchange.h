// One query and its reply with one DNS server, over UDP or over TCP, pinned to the server's
// interface, carrying the service's permit mark and ending by an absolute deadline.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/service/wireguard/dns_servers.h"

namespace kivovpn::wireguard {

enum class DnsTransport : uint8_t { kUdp, kTcp };

// False when the server's interface index is 0, on any socket failure, on the deadline, on an
// empty datagram, or (TCP) on a reply length outside 12 to 8192 or a connection closed early.
bool DnsExchange(const DnsServer& server, std::span<const uint8_t> query, DnsTransport transport,
                 const platform::Clock& clock, uint64_t deadline, std::vector<uint8_t>& response);

}  // namespace kivovpn::wireguard
