// The extra-field block of a ZIP header: well-formed records only, and none that would change how
// the entry's sizes or name are read.
#pragma once

#include <cstdint>
#include <span>

namespace kivovpn::portable {

inline constexpr uint16_t kZip64ExtraId = 0x0001;
inline constexpr uint16_t kUnicodeCommentExtraId = 0x6375;
inline constexpr uint16_t kUnicodePathExtraId = 0x7075;

// True when the block is a sequence of records (u16 id, u16 size, that many bytes) that ends
// exactly at its end and holds none of the three ids above. An empty block is valid.
bool ValidateZipExtraFields(std::span<const uint8_t> block);

}  // namespace kivovpn::portable
