/*
 * Makes identifiers from secure random bytes and checks hexadecimal texts against plain ASCII
 * ranges, so the locale plays no part.
 */
#include "windows/runner/common/integrity/hex_id.h"

#include <array>
#include <cstdint>

#include "windows/runner/platform/core/lower_hex.h"
#include "windows/runner/platform/core/random.h"

namespace kivovpn::integrity {
namespace {

constexpr size_t kIdBytes = 16;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string NewRandomHexId() {
  std::array<uint8_t, kIdBytes> bytes{};
  // The empty result can't pass for an identifier, since IsLowerHex32 refuses it by its length.
  if (!platform::SecureRandomBytes(bytes)) return {};
  return platform::LowerHex(bytes);
}

// Sha256Digest::Matches relies on this check when it indexes 64 characters and decodes them
// untested.
bool IsHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

bool IsLowerHex32(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace kivovpn::integrity
