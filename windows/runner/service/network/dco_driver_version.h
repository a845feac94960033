// Versions of the data-channel-offload driver: four 16-bit parts a.b.c.d packed into one number
// (a<<48 | b<<32 | c<<16 | d) that compares as an unsigned 64-bit value; 0 means no version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivovpn::network {

constexpr uint64_t PackDriverVersion(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  return uint64_t{a} << 48 | uint64_t{b} << 32 | uint64_t{c} << 16 | uint64_t{d};
}

// The first part: drivers whose first parts differ are not interchangeable.
constexpr uint16_t DriverVersionMajor(uint64_t version) {
  return static_cast<uint16_t>(version >> 48);
}

// "a.b.c.d": 1 to 23 characters, exactly four parts, each of 1 to 5 decimal digits (leading zeros
// allowed) with a value of at most 65535. Anything else is empty.
std::optional<uint64_t> ParseDriverVersion(std::string_view text);

// "a.b.c.d" with each part in decimal.
std::string FormatDriverVersion(uint64_t version);

}  // namespace kivovpn::network
