/*
 * Turns dotted version text into three numbers and back. Parsing walks the text once from left to
 * right with one position shared by the three parts, and stores the result only after the last
 * character is accounted for, so a refusal at any step leaves the caller's version as it was.
 */
#include "windows/runner/common/integrity/runtime_version.h"

#include <array>

namespace kivovpn::integrity {
namespace {

constexpr size_t kMaxVersionTextLength = 13;  // "255.255.65535"

}  // namespace

bool ParseDottedVersion(std::string_view text, RuntimeVersion& version) {
  if (text.empty() || text.size() > kMaxVersionTextLength) return false;
  constexpr std::array<uint32_t, 3> kLimits = {kMaxVersionMajor, kMaxVersionMinor,
                                               kMaxVersionPatch};
  std::array<uint32_t, 3> parts{};
  size_t position = 0;
  for (size_t index = 0; index < parts.size(); ++index) {
    if (index > 0) {
      if (position >= text.size() || text[position] != '.') return false;
      ++position;
    }
    const size_t start = position;
    uint32_t value = 0;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
      // Tested digit by digit, so the value never grows past its limit.
      value = value * 10 + static_cast<uint32_t>(text[position] - '0');
      if (value > kLimits[index]) return false;
      ++position;
    }
    const size_t digits = position - start;
    // Refuses an empty part and a padded one: in "1.02.3" the second part has two digits and
    // starts with 0, while a lone "0" passes.
    if (digits == 0 || (digits > 1 && text[start] == '0')) return false;
    parts[index] = value;
  }
  if (position != text.size()) return false;
  version = RuntimeVersion{parts[0], parts[1], parts[2]};
  return true;
}

std::string FormatVersion(const RuntimeVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.patch);
}

}  // namespace kivovpn::integrity
