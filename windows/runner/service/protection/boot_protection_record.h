// The boot protection file's content: the boot-time filters of the persistent set in force, and
// the owner record of that set, so that the service can adopt the protection after a restart of
// the machine. Byte-exact; the boot mode loads nothing but what it describes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/service/protection/filtering_owner_record.h"

namespace kivovpn::protection {

// "KIBT", version 1, filter count c (1 to 6), c filter bytes (bit 0 outbound, bit 2 forwarded,
// neither inbound, never both; bit 1 IPv6; no two alike), then the owner record
// (ParseFilteringOwnerRecord) to the end: at most 204 bytes.
inline constexpr size_t kMaxBootProtectionRecordSize =
    6 + 6 + kOwnerRecordHeaderSize + kMaxSidLength;

// One boot-time filter: every IP packet of that direction and family that does not cross the
// loopback interface is dropped.
struct BootFilter {
  platform::FilterDirection direction = platform::FilterDirection::kInbound;
  platform::FilterFamily family = platform::FilterFamily::kIpv4;
  bool operator==(const BootFilter&) const = default;
};

struct BootProtection {
  std::vector<BootFilter> filters;
  FilteringOwnerRecord owner;
  bool operator==(const BootProtection&) const = default;
};

// The boot protection of the persistent set that `owner` describes; empty when the set has no
// boot-time filter (the kill switch is off).
std::optional<BootProtection> DescribeBootProtection(const FilteringOwnerRecord& owner);

// Empty when the filters or the owner record cannot be written.
std::optional<std::vector<uint8_t>> BuildBootProtectionRecord(const BootProtection& protection);

// Accepts exactly what BuildBootProtectionRecord makes, with the kill switch on in the owner's
// settings.
std::optional<BootProtection> ParseBootProtectionRecord(std::span<const uint8_t> data);

// The boot table's rules, in the file's order.
std::vector<platform::FilterRule> BootFilterRules(const BootProtection& protection);

}  // namespace kivovpn::protection
