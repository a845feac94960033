/*
 * Turns the boot-time part of a filter set into a byte record and back, and expands it into rules
 * for the boot table. DescribeBootProtection takes the filters from the owner's settings,
 * BuildBootProtectionRecord writes them as one byte each in front of the owner record, and
 * ParseBootProtectionRecord reads the same layout back for BootFilterRules. Writer and parser hold
 * to the same limits, so a change to the layout or to a limit has to be made in both.
 */
#include "windows/runner/service/protection/boot_protection_record.h"

#include <algorithm>
#include <array>

#include "windows/runner/service/protection/filter_set.h"

namespace kivovpn::protection {
namespace {

constexpr std::array<uint8_t, 4> kMagic = {'K', 'I', 'B', 'T'};
constexpr uint8_t kVersion = 1;
// Four magic bytes, the version and the filter count.
constexpr size_t kHeaderSize = 6;
// Three directions times two families: without duplicates there cannot be more.
constexpr size_t kMaxFilters = 6;
constexpr uint8_t kOutboundBit = 0x01;
constexpr uint8_t kIpv6Bit = 0x02;
constexpr uint8_t kForwardBit = 0x04;

// Inbound IPv4 is the byte 0; forwarded IPv6 is 0x04 | 0x02 = 0x06.
uint8_t FilterByte(const BootFilter& filter) {
  return (filter.direction == platform::FilterDirection::kOutbound ? kOutboundBit : 0) |
         (filter.direction == platform::FilterDirection::kForward ? kForwardBit : 0) |
         (filter.family == platform::FilterFamily::kIpv6 ? kIpv6Bit : 0);
}

std::optional<platform::FilterDirection> DirectionOf(uint8_t byte) {
  switch (byte & (kOutboundBit | kForwardBit)) {
    case 0:
      return platform::FilterDirection::kInbound;
    case kOutboundBit:
      return platform::FilterDirection::kOutbound;
    case kForwardBit:
      return platform::FilterDirection::kForward;
    default:
      return std::nullopt;
  }
}

// The byte has a single bit for the family, so any other family would read back as IPv4.
bool IsWritable(const BootFilter& filter) {
  return filter.family == platform::FilterFamily::kIpv4 ||
         filter.family == platform::FilterFamily::kIpv6;
}

bool HasDuplicates(const std::vector<BootFilter>& filters) {
  for (size_t i = 0; i < filters.size(); ++i) {
    for (size_t j = i + 1; j < filters.size(); ++j) {
      if (filters[i] == filters[j]) return true;
    }
  }
  return false;
}

}  // namespace

// Keeps the order of DescribePersistentFilters. With the kill switch on, the six filters later
// become the bytes 0, 2, 1, 3, 4, 6.
std::optional<BootProtection> DescribeBootProtection(const FilteringOwnerRecord& owner) {
  BootProtection protection{{}, owner};
  for (const auto& filter : DescribePersistentFilters(owner.settings)) {
    const auto rule = ToBootFilterRule(filter);
    if (rule) protection.filters.push_back({rule->direction, rule->match.family});
  }
  if (protection.filters.empty()) return std::nullopt;
  return protection;
}

std::optional<std::vector<uint8_t>> BuildBootProtectionRecord(const BootProtection& protection) {
  const auto& filters = protection.filters;
  if (filters.empty() || filters.size() > kMaxFilters || HasDuplicates(filters) ||
      !std::all_of(filters.begin(), filters.end(), IsWritable) ||
      !protection.owner.settings.kill_switch) {
    return std::nullopt;
  }
  const auto owner = BuildFilteringOwnerRecord(protection.owner);
  if (!owner) return std::nullopt;
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(kVersion);
  out.push_back(static_cast<uint8_t>(filters.size()));
  for (const auto& filter : filters) out.push_back(FilterByte(filter));
  out.insert(out.end(), owner->begin(), owner->end());
  return out;
}

std::optional<BootProtection> ParseBootProtectionRecord(std::span<const uint8_t> data) {
  // Checked first, since the fixed offsets below read up to data[5].
  if (data.size() < kHeaderSize || data.size() > kMaxBootProtectionRecordSize) return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), data.begin()) || data[4] != kVersion) {
    return std::nullopt;
  }
  const size_t count = data[5];
  // The subtraction cannot wrap after the size check above. With 8 bytes and a count of 3, only 2
  // bytes are left and the record is refused.
  if (count == 0 || count > kMaxFilters || data.size() - kHeaderSize < count) return std::nullopt;
  BootProtection protection;
  for (uint8_t byte : data.subspan(kHeaderSize, count)) {
    const auto direction = DirectionOf(byte);
    // An unknown bit such as 0x08 fails the whole record instead of being dropped.
    if ((byte & ~(kOutboundBit | kIpv6Bit | kForwardBit)) != 0 || !direction) return std::nullopt;
    protection.filters.push_back({*direction, (byte & kIpv6Bit) != 0
                                                  ? platform::FilterFamily::kIpv6
                                                  : platform::FilterFamily::kIpv4});
  }
  if (HasDuplicates(protection.filters)) return std::nullopt;
  // Everything after the filter bytes goes to the owner parser, which wants an exact length, so
  // trailing bytes fail there.
  const auto owner = ParseFilteringOwnerRecord(data.subspan(kHeaderSize + count));
  if (!owner || !owner->settings.kill_switch) return std::nullopt;
  protection.owner = *owner;
  return protection;
}

std::vector<platform::FilterRule> BootFilterRules(const BootProtection& protection) {
  std::vector<platform::FilterRule> rules;
  for (const auto& filter : protection.filters) {
    platform::FilterRule rule;
    rule.direction = filter.direction;
    rule.match.family = filter.family;
    rule.match.not_loopback = true;
    rule.action = platform::FilterAction::kBlock;
    rule.name = std::string(kBootTimeFilterName);
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace kivovpn::protection
