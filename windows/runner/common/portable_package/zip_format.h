// The ZIP subset of the portable package: record signatures and sizes, the fields the reader
// tests, and every limit of the format. Multi-byte fields are little-endian; no ZIP64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "windows/runner/platform/core/little_endian.h"

namespace kivovpn::portable {

using platform::LoadLe16;
using platform::LoadLe32;

inline constexpr uint32_t kEndRecordSignature = 0x06054b50;
inline constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t kDataDescriptorSignature = 0x08074b50;

inline constexpr size_t kEndRecordBytes = 22;
inline constexpr size_t kCentralHeaderBytes = 46;
inline constexpr size_t kLocalHeaderBytes = 30;
inline constexpr size_t kDataDescriptorBytes = 12;
inline constexpr size_t kSignedDataDescriptorBytes = 16;
inline constexpr size_t kMaxCommentBytes = 65535;

inline constexpr uint64_t kMinPackageBytes = kEndRecordBytes;
inline constexpr uint64_t kMaxPackageBytes = 536870912;
inline constexpr uint64_t kEndRecordSearchWindow = kEndRecordBytes + kMaxCommentBytes;
inline constexpr uint32_t kMaxCentralDirectoryBytes = 1048576;
inline constexpr uint32_t kMaxArchiveEntries = 1024;
inline constexpr uint32_t kMaxEntryBytes = 536870912;
inline constexpr uint64_t kMaxArchiveUncompressedBytes = 1073741824;

// General purpose flags: only "compression option" bits 1 and 2, bit 3 (sizes in a data
// descriptor) and bit 11 (UTF-8 name) may be set; bit 0 is encryption.
inline constexpr uint16_t kAllowedFlags = 0x080E;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;

// External attributes: the low half is the Windows attribute word, the high half a Unix mode.
inline constexpr uint32_t kReparsePointAttribute = 0x0400;
inline constexpr uint32_t kUnixTypeMask = 0xF000;
inline constexpr uint32_t kUnixTypeRegular = 0x8000;
inline constexpr uint32_t kUnixTypeDirectory = 0x4000;
inline constexpr uint32_t kUnixOwnerExecute = 0100;

}  // namespace kivovpn::portable
