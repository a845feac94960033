// The reader of the portable package's ZIP subset: finds the end record, walks the central
// directory and every local record, and accepts the archive only when each rule and limit of the
// format holds and its local records tile the file up to the directory. Reads nothing it has not
// bounded first; it never decompresses (see zip_entry_data.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/byte_source.h"

namespace kivovpn::portable {

// One central directory entry, checked against its local record.
struct ZipEntry {
  std::string raw_name;
  std::string normalized_name;  // after "KivoVPN/"; empty for the top folder
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint32_t crc32 = 0;
  uint32_t local_header_offset = 0;
  uint32_t external_attributes = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  bool is_directory = false;
  uint64_t data_start = 0;
  uint64_t record_end = 0;  // the data's end, plus the data descriptor when there is one
};

struct ZipArchive {
  std::vector<ZipEntry> entries;  // in directory order
  uint32_t central_directory_offset = 0;
};

// Why an archive was refused, each under the class that decides how it is reported.
enum class ZipFault {
  kNone,
  // invalid
  kPackageSize,         // outside 22..536870912 bytes
  kReadFailed,          // the source could not be read (the error travels beside)
  kNoEndRecord,         // no end record ends exactly at the end of the file
  kEndRecord,           // disks, entry counts, directory size or position
  kCentralDirectory,    // a header's structure, or entries that do not fill the directory exactly
  kLocalHeader,         // a local header, its name, extra field or data bounds
  kDataDescriptor,      // missing, out of bounds or not matching the directory
  kLayout,              // the local records do not tile the file up to the directory
  // too large
  kTooManyEntries,      // more than 1024
  kSizeRules,           // a directory with data, an entry or the total too large, stored sizes
  // unsafe
  kFlags,               // a flag outside bits 1, 2, 3 and 11 (encryption among them)
  kMethod,              // neither stored nor deflate
  kReparsePoint,        // the Windows reparse-point attribute
  kFileType,            // a Unix type other than a regular file (or a folder for a folder)
  kEntryName,           // IsSafeArchiveEntryName refuses the name
  kExtraField,          // ValidateZipExtraFields refuses the central extra field
  kDuplicateName,       // two names equal after lower-casing
  kFileAsFolderPart,    // a file stands where another name needs a folder
};

enum class ZipFaultClass { kNone, kInvalid, kTooLarge, kUnsafe };

ZipFaultClass ClassOf(ZipFault fault);
// A short English name of the fault, for logs and test messages.
std::string_view ZipFaultName(ZipFault fault);

struct ZipReadResult {
  ZipFault fault = ZipFault::kNone;
  uint32_t read_error = 0;  // the Win32 error of a failed read (kReadFailed only)
  bool ok() const { return fault == ZipFault::kNone; }
};

// Reads and checks the whole archive structure from the source; `archive` is written only when
// the archive is accepted.
ZipReadResult ReadZipArchive(const platform::ByteSource& source, ZipArchive& archive);

}  // namespace kivovpn::portable
