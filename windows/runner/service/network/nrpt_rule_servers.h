// The DNS servers of one of this system's NRPT rules, read from the machine registry for the
// tunnel probe: the rule's "GenericDNSServers" list, or nothing when it cannot be told.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/service/network/parse_address_or_cidr.h"

namespace kivovpn::network {

// 20 to 128 characters, beginning with the rule prefix, made only of the prefix's characters,
// digits and "X" (so it can never name another key).
bool IsProbeableNrptRuleName(std::string_view name);

// A stored "GenericDNSServers" value (ASCII text, NUL-terminated or not, at most 2048 bytes with
// the terminator): up to 16 addresses separated by ";"; an empty text is an empty list. Empty
// when any piece is not an address, a byte is not ASCII, or there are more.
std::optional<std::vector<ParsedAddress>> ParseNrptServerList(std::span<const uint8_t> value);

// The rule under the group-policy key when that key exists, else under the local key. Neither
// key, no such rule or no value: an empty list. Empty (unknown) for a name that is not one of
// ours, a key that fails the trust check, a read error or a damaged value.
std::optional<std::vector<ParsedAddress>> ReadNrptRuleServers(const platform::SystemPaths& paths,
                                                              std::string_view rule_name);

}  // namespace kivovpn::network
