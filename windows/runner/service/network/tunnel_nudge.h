// A nudge through a tunnel: one DNS query to each of the tunnel's DNS servers, sent through its
// adapter, so that its peer has traffic to carry and answer. Both tunnel modules' probes send it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/clock.h"

namespace kivovpn::network {

// Asks each server for `host_name` through the adapter with `interface_index`, without waiting
// for answers; whether one query at least went out.
bool SendTunnelNudge(std::string_view host_name, const std::vector<std::string>& dns_servers,
                     uint32_t interface_index, const platform::Clock& clock);

}  // namespace kivovpn::network
