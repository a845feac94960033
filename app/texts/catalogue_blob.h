// The compiled catalogues as the build embeds them: one block of bytes that the catalogue tool
// writes from the catalogue files and the program reads in place, without copying a text.
#pragma once

#include <cstdint>
#include <span>

namespace kivovpn::app::texts {

// Layout, every number a little-endian 32-bit word:
//   magic, code count C, key count K, text pool size
//   C × (offset, length)       the storage values, in file-name order
//   K × (offset, length)       the French keys, in fr.json's order
//   C × K × (offset, length)   each catalogue's values, key by key
//   the text pool: UTF-8, each distinct text once; offsets count from the pool's start.
inline constexpr uint32_t kCatalogueBlobMagic = 0x5443564b;  // "KVCT"
inline constexpr uint32_t kCatalogueBlobHeaderWords = 4;

// The embedded block; defined by the source the catalogue tool generates.
std::span<const uint8_t> CatalogueBlob();

}  // namespace kivovpn::app::texts
