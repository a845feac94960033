// What a connected tunnel should show in the system's network state, as its owner publishes it
// (the WireGuard connect, the OpenVPN setup), and what the probe found when it compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/common/diagnostic_words/check_result.h"

namespace kivovpn::network {

// Which DNS server list must hold the expected servers.
enum class DnsCheckMode : uint32_t {
  kAdapter = 0,  // the tunnel adapter's own list
  kNrpt = 1,     // the NRPT rule's list
  kBoth = 2,
};

struct TunnelNetworkExpectation {
  uint64_t interface_luid = 0;   // 0: nothing to check
  uint32_t interface_index = 0;  // 0: nothing to check
  std::vector<std::string> addresses;    // at most 16, CIDR ("10.8.0.2/24"), 1 to 128 characters
  std::vector<std::string> routes;       // at most 256, CIDR prefixes, 1 to 128 characters
  std::vector<std::string> dns_servers;  // at most 16 addresses, 1 to 128 characters
  std::string nrpt_rule_name;            // at most 128 characters; empty: no NRPT rule
  uint64_t generation = 0;               // numbered by the publisher
  uint32_t dns_check_mode = 0;           // a DnsCheckMode; other values cannot be evaluated
};

struct TunnelNetworkObservation {
  CheckResult adapter = CheckResult::kUnknown;
  CheckResult ipv4_addresses = CheckResult::kUnknown;
  CheckResult ipv6_addresses = CheckResult::kUnknown;
  CheckResult routes = CheckResult::kUnknown;
  CheckResult dns = CheckResult::kUnknown;
  // How many expected addresses of the family are on the adapter in a usable state; present
  // when that family's check was evaluated (its result is not kUnknown).
  std::optional<uint32_t> ipv4_addresses_present;
  std::optional<uint32_t> ipv6_addresses_present;
};

}  // namespace kivovpn::network
