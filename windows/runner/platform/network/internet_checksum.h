// The Internet checksum of IP, TCP and UDP: the ones' complement sum of 16-bit big-endian words,
// accumulated 64 bits at a time, and the pseudo-header sums that TCP and UDP checksums cover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivovpn::platform {

// Adds `bytes` to a running sum (kept in the machine's word order: only fold it). Pieces are
// summed as if they were one run of bytes as long as all but the last have an even length.
uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> bytes);

// The folded sum as a big-endian word value, not complemented: store its complement in a
// checksum field, or the value itself as the partial sum a checksum offload completes.
uint16_t ChecksumFold(uint64_t sum);

// The sum of the pseudo-header for `protocol` carrying `length` bytes, with the addresses of the
// IPv4 or IPv6 header that `ip_header` starts with (the caller has checked the header is there).
uint64_t PseudoHeaderSum(std::span<const uint8_t> ip_header, uint8_t protocol, uint32_t length);

// Whether the transport checksum at `checksum_start` of an IP packet verifies over the rest of
// the packet (the caller has checked the transport header is there).
bool TransportChecksumValid(std::span<const uint8_t> packet, size_t checksum_start,
                            uint8_t protocol);

}  // namespace kivovpn::platform
