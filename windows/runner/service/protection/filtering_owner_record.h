// The owner record the persistent filter set carries: which protocol and settings installed it and
// for which account, so a later process can adopt the filters. Byte-exact across versions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/service/protection/network_protection_types.h"

namespace kivovpn::protection {

// "KINP", version, protocol, settings bits, SID length n, then n bytes of SID text: 8 + n bytes.
inline constexpr size_t kOwnerRecordHeaderSize = 8;
inline constexpr size_t kMinSidLength = 5;
inline constexpr size_t kMaxSidLength = 184;

struct FilteringOwnerRecord {
  VpnProtocol protocol = VpnProtocol::kWireGuard;
  NetworkProtectionSettings settings;
  std::string owner_sid;
  bool operator==(const FilteringOwnerRecord&) const = default;
};

// 5 to 184 characters: "S-1-" then groups of decimal digits joined by single hyphens, ending
// with a digit.
bool IsValidSidString(std::string_view sid);

// Empty when the record's SID does not pass IsValidSidString.
std::optional<std::vector<uint8_t>> BuildFilteringOwnerRecord(const FilteringOwnerRecord& record);

// Accepts exactly the records BuildFilteringOwnerRecord makes.
std::optional<FilteringOwnerRecord> ParseFilteringOwnerRecord(std::span<const uint8_t> data);

}  // namespace kivovpn::protection
