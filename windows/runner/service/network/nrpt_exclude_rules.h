// The exclude rules that go with a catch-all rule: each other connected interface with a domain of
// its own keeps that domain on its own DNS servers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::network {

struct NrptExcludeRule {
  std::vector<uint8_t> name_space;   // as NrptExcludeNameSpace gives it
  std::vector<std::string> servers;  // IPv4 first, then IPv6
};

// For each link that is operationally up, in the given order, whose domain and DNS servers the
// adapter DNS store holds: one rule. Left out: interfaces without a domain or without servers, a
// domain equal (exact text) to one of `domains_without_exclude` (the tunnel's own search domains),
// and single-label domains, which would steer a whole top-level domain outside the tunnel. An
// interface whose store entry cannot be read is left out too.
std::vector<NrptExcludeRule> CollectNrptExcludeRules(
    const platform::SystemPaths& paths, std::span<const platform::NetworkLink> links,
    std::span<const std::string> domains_without_exclude);

}  // namespace kivovpn::network
