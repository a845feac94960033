/*
 * Converts driver versions between dotted text and one packed number, reading strictly so that a
 * damaged text never passes for a version.
 */
#include "windows/runner/service/network/dco_driver_version.h"

namespace kivovpn::network {
namespace {

constexpr size_t kMaxVersionTextLength = 23;  // 4 parts of 5 digits and 3 dots
constexpr size_t kMaxPartDigits = 5;
constexpr int kPartCount = 4;

}  // namespace

std::optional<uint64_t> ParseDriverVersion(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionTextLength) return std::nullopt;
  uint64_t version = 0;
  size_t at = 0;
  for (int part = 0; part < kPartCount; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    size_t digits = 0;
    uint32_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Stopping at the sixth digit also keeps `value` far from overflowing its 32 bits.
      if (++digits > kMaxPartDigits) return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
    }
    if (digits == 0 || value > 0xFFFF) return std::nullopt;
    version = version << 16 | value;
  }
  if (at != text.size()) return std::nullopt;
  return version;
}

std::string FormatDriverVersion(uint64_t version) {
  std::string text;
  for (int shift = 48; shift >= 0; shift -= 16) {
    if (!text.empty()) text += '.';
    text += std::to_string((version >> shift) & 0xFFFF);
  }
  return text;
}

}  // namespace kivovpn::network
