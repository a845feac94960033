// Reading a DNS server's reply to one of our queries: the header and question checked against the
// query, the answer records read, the CNAME chain built and the usable addresses collected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::wireguard {

inline constexpr size_t kMinDnsResponseSize = 12;
inline constexpr size_t kMaxDnsResponseSize = 8192;
inline constexpr size_t kMaxAnswerRecords = 128;
// Addresses kept from one resolution, and from one response.
inline constexpr size_t kMaxResolvedAddresses = 8;

// Which addresses count: only public ones (the account service, where a CNAME target is not
// asked for again), or any unicast address (WireGuard endpoints).
enum class DnsAddressScope : uint8_t { kPublicOnly, kAnyUnicast };

enum class DnsParseResult : uint8_t { kFailed = 0, kTruncated = 1, kParsed = 2 };

// Whether an address found in an answer may be used under the scope.
bool IsUsableAddress(const platform::IpAddress& address, DnsAddressScope scope);

// The name at `offset` of the message, lower case with dots between labels. On success `offset`
// moves past the name, or past its first compression pointer. False for the root name, a length
// byte of 64 to 191, a pointer that does not point strictly backwards, a byte outside a-z, 0-9, '-'
// and '_', a name over 253 characters, more than 128 labels and pointers, or anything cut short.
bool ReadDnsName(std::span<const uint8_t> message, size_t& offset, std::string& name);

// Checks the reply to the query (`id`, `type`, `name`) and appends its usable addresses to
// `answers` (no duplicates, at most kMaxResolvedAddresses in all). `cname_target` gets the end of
// the chain when the reply holds a CNAME chain but no usable address, else it is cleared.
DnsParseResult ParseDnsResponse(std::span<const uint8_t> response, uint16_t id, uint16_t type,
                                std::string_view name, DnsAddressScope scope,
                                std::vector<platform::IpAddress>& answers,
                                std::string& cname_target);

}  // namespace kivovpn::wireguard
