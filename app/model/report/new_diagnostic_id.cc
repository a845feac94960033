/*
 * Turns 16 random bytes into UUID text by overwriting the version and variant bits, then writing
 * lower-case hex in groups.
 */
#include "app/model/report/new_diagnostic_id.h"

#include <array>
#include <cstdint>
#include <span>

#include "windows/runner/platform/core/lower_hex.h"

namespace kivovpn::app {

std::string NewDiagnosticId(RandomSource& random) {
  std::array<uint8_t, 16> bytes{};
  random.Fill(bytes);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  const std::span<const uint8_t> all(bytes);
  std::string id;
  id.reserve(36);
  platform::AppendLowerHex(id, all.subspan(0, 4));
  // Byte offset and length: 4 bytes precede the loop, then 2, 2, 2 and 6, giving 8-4-4-4-12
  // digits.
  for (const auto& [start, count] : {std::pair{4, 2}, {6, 2}, {8, 2}, {10, 6}}) {
    id.push_back('-');
    platform::AppendLowerHex(id, all.subspan(start, count));
  }
  return id;
}

}  // namespace kivovpn::app
