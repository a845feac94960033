// The DNS query the resolver sends: one question, recursion desired, no EDNS record.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kivovpn::wireguard {

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeCname = 5;
inline constexpr uint16_t kDnsTypeAaaa = 28;
inline constexpr uint16_t kDnsClassIn = 1;
inline constexpr size_t kDnsHeaderSize = 12;

// Appends `name` as length-prefixed labels ending in a zero byte, without compression and without
// any check of its own (the query checks the name first; tests write any bytes through it).
void AppendDnsName(std::vector<uint8_t>& out, std::string_view name);

// The query for `name` (which must pass IsValidHostName; it is asked for in its normalised form)
// and `type`; empty when the name is refused.
std::vector<uint8_t> BuildDnsQuery(uint16_t id, uint16_t type, std::string_view name);

}  // namespace kivovpn::wireguard
