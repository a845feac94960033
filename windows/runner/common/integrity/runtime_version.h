// The product's runtime version (major.minor.patch) and its dotted text form, shared by the
// manifest, the version checks of program files and the runtime folder names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivovpn::integrity {

// Valid values: major 0..255, minor 0..255, patch 0..65535.
struct RuntimeVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  bool operator==(const RuntimeVersion&) const = default;
};

inline constexpr uint32_t kMaxVersionMajor = 255;
inline constexpr uint32_t kMaxVersionMinor = 255;
inline constexpr uint32_t kMaxVersionPatch = 65535;

// True and `version` set when the text (1..13 bytes) is exactly three decimal numbers joined by
// single dots, without leading zeros, within the limits; `version` is untouched otherwise.
bool ParseDottedVersion(std::string_view text, RuntimeVersion& version);

// "major.minor.patch" in decimal.
std::string FormatVersion(const RuntimeVersion& version);

}  // namespace kivovpn::integrity
