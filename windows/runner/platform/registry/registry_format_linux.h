// How the registry store names its entries and what a value file holds: the escaping of key and
// value names into file names, and the value file's type tag and data. Read from folders and files
// that their owner (a user, for the user's hive) can change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/registry/registry.h"

namespace kivovpn::platform {

// A value's file is this marker followed by the escaped value name.
inline constexpr char kRegistryValueMarker = '=';
// A value file: the type as a little-endian 32-bit word, then the data.
inline constexpr size_t kRegistryTypeTagSize = 4;

// '/', '%' and NUL anywhere, and '.' or '=' in first place, become %XX (upper-case hex).
std::string EscapeRegistryName(std::string_view name);
// Only the canonical escaping of a name is accepted; anything else is none of ours.
std::optional<std::string> UnescapeRegistryName(std::string_view stored);

std::vector<uint8_t> EncodeRegistryValueFile(uint32_t type, std::span<const uint8_t> data);
// kErrorInvalidData for a file shorter than the tag or with data above kMaxRegistryValueSize.
uint32_t DecodeRegistryValueFile(std::span<const uint8_t> bytes, RegistryValue& value);

}  // namespace kivovpn::platform
