// Making the resolver follow the NRPT rules: the catch-all rules' servers become the machine's
// resolver configuration, and without such a rule the original configuration comes back.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::network {

inline constexpr std::string_view kDnsActionApplyText = "DNS::ActionApply";
inline constexpr std::string_view kDnsApplyFailedText = "Windows DNS settings could not be applied";
// The NetworkCommandKind a failed apply is recorded with (dns_notify) and its code.
inline constexpr uint32_t kDnsNotifyFailureKind = 24;

struct DnsApplyFailure {
  uint32_t kind = kDnsNotifyFailureKind;
  uint32_t code = 0;  // Win32 code
};

// True when a rule's `Name` sends every name to its servers: its first entry is ".".
bool IsNrptCatchAllNameSpace(std::span<const uint8_t> name_space);

// The servers of every catch-all rule under the rules' base key (the group-policy key when it
// exists, else the local key), rules in name order, each server once. A rule that fails the trust
// check or holds a damaged value is passed over; the base key not readable is an error.
uint32_t ReadCatchAllNrptServers(const platform::SystemPaths& paths,
                                 std::vector<platform::IpAddress>& servers);

// Rewrites the resolver configuration from the rules (or restores the original when no catch-all
// rule is left) and logs "DNS::ActionApply: successful" or ": failed", with " [gpol successful]"
// when the group-policy key exists, and a line feed. On failure the caller reports
// kDnsApplyFailedText and records the kind and code.
std::optional<DnsApplyFailure> ApplyDnsPolicy(const platform::SystemPaths& paths,
                                              std::ostream& log);

}  // namespace kivovpn::network
