/*
 * Writes the protocol, settings and account of a filter set as bytes and reads them back. Both
 * directions check the account with IsValidSidString, and the parser refuses whatever the writer
 * could not have produced, so a parsed record builds the same bytes again.
 */
#include "windows/runner/service/protection/filtering_owner_record.h"

#include <algorithm>

namespace kivovpn::protection {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'I', 'N', 'P'};
constexpr uint8_t kVersion = 1;
constexpr uint8_t kKillSwitchBit = 0x01;
constexpr uint8_t kDnsBit = 0x02;
constexpr uint8_t kWebRtcBit = 0x04;

}  // namespace

bool IsValidSidString(std::string_view sid) {
  if (sid.size() < kMinSidLength || sid.size() > kMaxSidLength || !sid.starts_with("S-1-")) {
    return false;
  }
  // True once the current group has a digit. "S-1-5-18" passes; "S-1-5--18" fails at the second
  // hyphen and "S-1-5-" at the end.
  bool group_has_digit = false;
  for (char c : sid.substr(4)) {
    if (c >= '0' && c <= '9') {
      group_has_digit = true;
    } else if (c == '-' && group_has_digit) {
      group_has_digit = false;
    } else {
      return false;
    }
  }
  return group_has_digit;
}

std::optional<std::vector<uint8_t>> BuildFilteringOwnerRecord(const FilteringOwnerRecord& record) {
  if (!IsValidSidString(record.owner_sid)) return std::nullopt;
  const auto& s = record.settings;
  std::vector<uint8_t> out(std::begin(kMagic), std::end(kMagic));
  out.push_back(kVersion);
  out.push_back(static_cast<uint8_t>(record.protocol));
  out.push_back(static_cast<uint8_t>((s.kill_switch ? kKillSwitchBit : 0) |
                                     (s.dns_protection ? kDnsBit : 0) |
                                     (s.web_rtc_protection ? kWebRtcBit : 0)));
  // One byte is enough, as the check above caps the length at 184.
  out.push_back(static_cast<uint8_t>(record.owner_sid.size()));
  out.insert(out.end(), record.owner_sid.begin(), record.owner_sid.end());
  return out;
}

std::optional<FilteringOwnerRecord> ParseFilteringOwnerRecord(std::span<const uint8_t> data) {
  // The lower bound comes first so that the subtraction cannot wrap and the fixed offsets below
  // exist.
  if (data.size() < kOwnerRecordHeaderSize ||
      data.size() - kOwnerRecordHeaderSize > kMaxSidLength) {
    return std::nullopt;
  }
  if (!std::equal(std::begin(kMagic), std::end(kMagic), data.begin()) || data[4] != kVersion) {
    return std::nullopt;
  }
  const uint8_t protocol = data[5];
  const uint8_t bits = data[6];
  const size_t sid_length = data[7];
  // Only 0 and 1 may reach the cast to VpnProtocol. The length must match exactly: "S-1-5-18" has
  // 8 characters, so its record has 16 bytes, no more and no less.
  if (protocol > 1 || (bits & ~(kKillSwitchBit | kDnsBit | kWebRtcBit)) != 0 ||
      data.size() != kOwnerRecordHeaderSize + sid_length) {
    return std::nullopt;
  }
  FilteringOwnerRecord record;
  record.protocol = static_cast<VpnProtocol>(protocol);
  record.settings = {(bits & kKillSwitchBit) != 0, (bits & kDnsBit) != 0, (bits & kWebRtcBit) != 0};
  const auto sid = data.subspan(kOwnerRecordHeaderSize);
  record.owner_sid.assign(sid.begin(), sid.end());
  // The length byte alone proves nothing about the text, nor that it reaches the minimum of 5.
  if (!IsValidSidString(record.owner_sid)) return std::nullopt;
  return record;
}

}  // namespace kivovpn::protection
