/*
 * Checks a ZIP package from its end towards its start and yields an entry list only when all parts
 * agree. ReadZipArchive finds the end record, parses the central directory it locates, compares
 * each entry with its local record, and then tests that those records fill the file up to the
 * directory. Each stage relies on the one before: FindEndRecord bounds the directory read, and the
 * directory's sizes, flags and names are what the local records must match. The first fault ends
 * the work and travels back in a ZipReadResult.
 */
#include "windows/runner/common/portable_package/zip_archive_reader.h"

#include <algorithm>
#include <span>
#include <utility>

#include "windows/runner/common/portable_package/archive_entry_name.h"
#include "windows/runner/common/portable_package/zip_extra_fields.h"
#include "windows/runner/common/portable_package/zip_format.h"
#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::portable {
namespace {

// After FindEndRecord succeeds, `entries` is between 1 and kMaxArchiveEntries, and the directory
// ends exactly where the end record starts.
struct EndRecord {
  uint32_t entries = 0;
  uint32_t directory_size = 0;
  uint32_t directory_offset = 0;
};

// The file's span of one local record: header, name, extra field, data and data descriptor.
struct RecordSpan {
  uint64_t start = 0;
  // Exclusive, so it equals the start of the record that follows.
  uint64_t end = 0;
};

ZipReadResult Refuse(ZipFault fault) { return {fault, 0}; }

// Reads exactly `count` bytes at `offset` into `out`; the caller has bounded both.
bool ReadBytes(const platform::ByteSource& source, uint64_t offset, size_t count,
               std::vector<uint8_t>& out, ZipReadResult& result) {
  // ReadAt takes no count, so the vector must already have the wanted size.
  out.assign(count, 0);
  if (source.ReadAt(offset, out)) return true;
  // The error has to be fetched before another call can replace it. A failed read that set no
  // error is reported as end of file, so kReadFailed never comes with a read_error of 0.
  const uint32_t error = platform::GetLastError();
  result = {ZipFault::kReadFailed, error != platform::kErrorSuccess ? error
                                                                     : platform::kErrorHandleEof};
  return false;
}

// The last min(size, 65557) bytes are searched from the last place a record fits towards the
// start; the first signature whose comment ends exactly at the end of the file is the record.
ZipReadResult FindEndRecord(const platform::ByteSource& source, EndRecord& record) {
  const uint64_t size = source.Size();
  // The lower limit also keeps `window - kEndRecordBytes` below from wrapping round.
  if (size < kMinPackageBytes || size > kMaxPackageBytes) return Refuse(ZipFault::kPackageSize);
  const size_t window = static_cast<size_t>(std::min(size, kEndRecordSearchWindow));
  // A file of 100000 bytes gives a window of 65557 starting at 34443; one of 500 bytes is searched
  // whole, from 0.
  const uint64_t window_start = size - window;
  std::vector<uint8_t> tail;
  ZipReadResult result;
  if (!ReadBytes(source, window_start, window, tail, result)) return result;

  // `at` is unsigned, so a condition such as `at >= 0` would never end the loop; the test at the
  // bottom of the body stops it before the decrement wraps.
  for (size_t at = window - kEndRecordBytes;; --at) {
    // The signature bytes may also turn up in a comment or in data, so the comment length must fit
    // too. In a 500-byte window, a candidate at 470 needs a comment of 8 bytes: 470 + 22 + 8 =
    // 500.
    if (LoadLe32(tail, at) == kEndRecordSignature &&
        at + kEndRecordBytes + LoadLe16(tail, at + 20) == window) {
      const uint16_t disk = LoadLe16(tail, at + 4);
      const uint16_t directory_disk = LoadLe16(tail, at + 6);
      const uint16_t disk_entries = LoadLe16(tail, at + 8);
      record.entries = LoadLe16(tail, at + 10);
      record.directory_size = LoadLe32(tail, at + 12);
      record.directory_offset = LoadLe32(tail, at + 16);
      // Tested before the consistency rules, so an excessive count is reported as too large and
      // not as a malformed record.
      if (record.entries > kMaxArchiveEntries) return Refuse(ZipFault::kTooManyEntries);
      const uint64_t record_offset = window_start + at;
      // The sum is widened to 64 bits so that it cannot wrap. With offset 1000 and size 200 the
      // end record must sit at 1200, which also proves that the directory lies inside the file. A
      // mismatch here is final: the search does not go on to an earlier candidate.
      if (disk != 0 || directory_disk != 0 || disk_entries != record.entries ||
          record.entries == 0 || record.directory_size > kMaxCentralDirectoryBytes ||
          uint64_t{record.directory_offset} + record.directory_size != record_offset) {
        return Refuse(ZipFault::kEndRecord);
      }
      return {};
    }
    if (at == 0) return Refuse(ZipFault::kNoEndRecord);
  }
}

// Checks one central header at the front of `rest` and cuts it off; structure first, then what
// makes an entry unsafe, then the size rules.
ZipReadResult ReadCentralHeader(std::span<const uint8_t>& rest, ZipEntry& entry) {
  if (rest.size() < kCentralHeaderBytes || LoadLe32(rest, 0) != kCentralHeaderSignature) {
    return Refuse(ZipFault::kCentralDirectory);
  }
  const size_t name_length = LoadLe16(rest, 28);
  const size_t extra_length = LoadLe16(rest, 30);
  const size_t comment_length = LoadLe16(rest, 32);
  // Each length is at most 65535, so the sum cannot overflow.
  const size_t length = kCentralHeaderBytes + name_length + extra_length + comment_length;
  // The empty-name test also protects the `back()` call below. Offset 34 holds the number of the
  // disk the entry starts on, which must be 0 in a single-file archive.
  if (name_length == 0 || length > rest.size() || LoadLe16(rest, 34) != 0) {
    return Refuse(ZipFault::kCentralDirectory);
  }
  entry.flags = LoadLe16(rest, 8);
  entry.method = LoadLe16(rest, 10);
  entry.crc32 = LoadLe32(rest, 16);
  entry.compressed_size = LoadLe32(rest, 20);
  entry.uncompressed_size = LoadLe32(rest, 24);
  entry.external_attributes = LoadLe32(rest, 38);
  entry.local_header_offset = LoadLe32(rest, 42);
  const auto name = rest.subspan(kCentralHeaderBytes, name_length);
  const auto extra = rest.subspan(kCentralHeaderBytes + name_length, extra_length);
  entry.raw_name.assign(name.begin(), name.end());
  // The trailing slash alone decides what counts as a directory; the attributes are only checked
  // against it later.
  entry.is_directory = entry.raw_name.back() == '/';
  // Only the view moves forward; `extra` still points into the caller's directory buffer and stays
  // valid for the check at the end.
  rest = rest.subspan(length);

  if ((entry.flags & ~kAllowedFlags) != 0) return Refuse(ZipFault::kFlags);
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return Refuse(ZipFault::kMethod);
  }
  if ((entry.external_attributes & kReparsePointAttribute) != 0) {
    return Refuse(ZipFault::kReparsePoint);
  }
  // The high half holds a Unix mode, and a type of 0 means that none was recorded. For example,
  // 0x81A40000 gives mode 0x81A4, a regular file, while 0xA1FF0000 gives a symbolic link and is
  // refused. A directory type passes only with a name that ends in a slash.
  const uint32_t unix_type = (entry.external_attributes >> 16) & kUnixTypeMask;
  if (unix_type != 0 && unix_type != kUnixTypeRegular &&
      !(unix_type == kUnixTypeDirectory && entry.is_directory)) {
    return Refuse(ZipFault::kFileType);
  }
  const ArchiveEntryKind kind =
      entry.is_directory ? ArchiveEntryKind::kDirectory : ArchiveEntryKind::kFile;
  // This call also fills normalized_name, which the duplicate and folder checks in
  // ReadCentralDirectory compare.
  if (!IsSafeArchiveEntryName(entry.raw_name, kind, entry.normalized_name)) {
    return Refuse(ZipFault::kEntryName);
  }
  if (!ValidateZipExtraFields(extra)) return Refuse(ZipFault::kExtraField);
  return {};
}

// `total` runs on across the calls for one archive, so the caller starts it at 0 and passes the
// same variable each time.
ZipReadResult CheckSizes(const ZipEntry& entry, uint64_t& total) {
  if (entry.is_directory) {
    if (entry.compressed_size != 0 || entry.uncompressed_size != 0 || entry.crc32 != 0) {
      return Refuse(ZipFault::kSizeRules);
    }
  } else if (entry.compressed_size > kMaxEntryBytes || entry.uncompressed_size > kMaxEntryBytes) {
    return Refuse(ZipFault::kSizeRules);
  }
  // 32-bit sizes are added in 64 bits and the first excess ends the read, so the total cannot
  // wrap.
  total += entry.uncompressed_size;
  if (total > kMaxArchiveUncompressedBytes) return Refuse(ZipFault::kSizeRules);
  // Stored data is copied unchanged, so its two sizes can only be equal.
  if (entry.method == kMethodStored && entry.compressed_size != entry.uncompressed_size) {
    return Refuse(ZipFault::kSizeRules);
  }
  return {};
}

ZipReadResult ReadCentralDirectory(const platform::ByteSource& source, const EndRecord& record,
                                   std::vector<ZipEntry>& entries) {
  std::vector<uint8_t> directory;
  ZipReadResult result;
  if (!ReadBytes(source, record.directory_offset, record.directory_size, directory, result)) {
    return result;
  }
  std::span<const uint8_t> rest(directory);
  LowerNameSet names;
  LowerNameSet file_names;
  uint64_t total = 0;
  // FindEndRecord has capped the count, so a forged number cannot force a huge reservation.
  entries.reserve(record.entries);
  for (uint32_t i = 0; i < record.entries; ++i) {
    ZipEntry entry;
    if (result = ReadCentralHeader(rest, entry); !result.ok()) return result;
    // Names that differ only in ASCII case, such as "App.dll" and "app.DLL", would name the same
    // file on a usual Windows volume, so they are compared in lower case.
    std::string lowered = platform::LowerAscii(entry.normalized_name);
    if (names.contains(lowered)) return Refuse(ZipFault::kDuplicateName);
    if (result = CheckSizes(entry, total); !result.ok()) return result;
    // Has to come before the next line, which moves `lowered` away.
    if (!entry.is_directory) file_names.insert(lowered);
    names.insert(std::move(lowered));
    entries.push_back(std::move(entry));
  }
  // Bytes left over mean that the entry count and the directory size disagree, for instance
  // because of a header that the count leaves out.
  if (!rest.empty()) return Refuse(ZipFault::kCentralDirectory);
  // Runs after the loop because a file may be listed before or after the names that use it as a
  // folder.
  if (HasFileAsFolderPart(names, file_names)) return Refuse(ZipFault::kFileAsFolderPart);
  return {};
}

// The three fields that a data descriptor, or a local header without one, repeats.
bool SameSizes(std::span<const uint8_t> fields, const ZipEntry& entry) {
  // `fields` must begin at the CRC: offset 14 of a local header, or the descriptor just past its
  // optional signature.
  return LoadLe32(fields, 0) == entry.crc32 && LoadLe32(fields, 4) == entry.compressed_size &&
         LoadLe32(fields, 8) == entry.uncompressed_size;
}

ZipReadResult ReadDataDescriptor(const platform::ByteSource& source, uint64_t data_end,
                                 uint64_t directory_offset, ZipEntry& entry) {
  // Cannot wrap, because ReadLocalRecord has already checked that data_end is not past the
  // directory.
  const uint64_t room = directory_offset - data_end;
  if (room < kDataDescriptorBytes) return Refuse(ZipFault::kDataDescriptor);
  std::vector<uint8_t> bytes;
  ZipReadResult result;
  // The signature is optional, so the longer form is read when there is room. The last record
  // before the directory may have room only for the short one.
  const size_t readable = static_cast<size_t>(std::min<uint64_t>(room, kSignedDataDescriptorBytes));
  if (!ReadBytes(source, data_end, readable, bytes, result)) return result;
  size_t length = kDataDescriptorBytes;
  std::span<const uint8_t> fields(bytes);
  if (LoadLe32(bytes, 0) == kDataDescriptorSignature) {
    if (readable < kSignedDataDescriptorBytes) return Refuse(ZipFault::kDataDescriptor);
    length = kSignedDataDescriptorBytes;
    fields = fields.subspan(4);
  }
  if (!SameSizes(fields, entry)) return Refuse(ZipFault::kDataDescriptor);
  entry.record_end = data_end + length;
  return {};
}

ZipReadResult ReadLocalRecord(const platform::ByteSource& source, uint64_t directory_offset,
                              ZipEntry& entry) {
  const uint64_t start = entry.local_header_offset;
  // `start` is 64 bits wide, so adding the header size to a 32-bit offset cannot wrap.
  if (start + kLocalHeaderBytes > directory_offset) return Refuse(ZipFault::kLocalHeader);
  std::vector<uint8_t> header;
  ZipReadResult result;
  if (!ReadBytes(source, start, kLocalHeaderBytes, header, result)) return result;
  const bool has_descriptor = (entry.flags & kFlagDataDescriptor) != 0;
  const size_t name_length = LoadLe16(header, 26);
  const size_t extra_length = LoadLe16(header, 28);
  // With a data descriptor the sizes in this header are not compared; ReadDataDescriptor compares
  // the descriptor's instead. The extra field's length may differ from the directory's, so it is
  // not compared either.
  if (LoadLe32(header, 0) != kLocalHeaderSignature || LoadLe16(header, 6) != entry.flags ||
      LoadLe16(header, 8) != entry.method ||
      (!has_descriptor && !SameSizes(std::span(header).subspan(14), entry)) ||
      name_length != entry.raw_name.size()) {
    return Refuse(ZipFault::kLocalHeader);
  }
  const uint64_t names_start = start + kLocalHeaderBytes;
  // A record at 0 with a 9-byte name, no extra field and 100 compressed bytes has its data from 39
  // to 139.
  entry.data_start = names_start + name_length + extra_length;
  const uint64_t data_end = entry.data_start + entry.compressed_size;
  if (entry.data_start > directory_offset || data_end > directory_offset) {
    return Refuse(ZipFault::kLocalHeader);
  }
  std::vector<uint8_t> names;
  if (!ReadBytes(source, names_start, name_length + extra_length, names, result)) return result;
  const std::span<const uint8_t> all(names);
  // The lengths were found equal above, so the comparison stays inside `all`. The cast matters
  // where char is signed: a byte from 0x80 up would otherwise compare as negative.
  if (!std::equal(entry.raw_name.begin(), entry.raw_name.end(), all.begin(),
                  [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }) ||
      !ValidateZipExtraFields(all.subspan(name_length))) {
    return Refuse(ZipFault::kLocalHeader);
  }
  if (!has_descriptor) {
    entry.record_end = data_end;
    return {};
  }
  return ReadDataDescriptor(source, data_end, directory_offset, entry);
}

// Ordered by offset, the records start at 0, follow each other without a gap or an overlap and
// end where the central directory begins.
bool TilesUpTo(std::vector<RecordSpan> spans, uint64_t directory_offset) {
  std::sort(spans.begin(), spans.end(),
            [](const RecordSpan& a, const RecordSpan& b) { return a.start < b.start; });
  uint64_t next = 0;
  // Spans 0..139 and 139..300 tile a file whose directory is at 300; a second start of 140 leaves
  // a gap. Two entries that share one local record fail as well, since `next` has already moved
  // past their common start.
  for (const RecordSpan& span : spans) {
    if (span.start != next) return false;
    next = span.end;
  }
  return next == directory_offset;
}

}  // namespace

ZipFaultClass ClassOf(ZipFault fault) {
  switch (fault) {
    case ZipFault::kNone:
      return ZipFaultClass::kNone;
    case ZipFault::kTooManyEntries:
    case ZipFault::kSizeRules:
      return ZipFaultClass::kTooLarge;
    case ZipFault::kFlags:
    case ZipFault::kMethod:
    case ZipFault::kReparsePoint:
    case ZipFault::kFileType:
    case ZipFault::kEntryName:
    case ZipFault::kExtraField:
    case ZipFault::kDuplicateName:
    case ZipFault::kFileAsFolderPart:
      return ZipFaultClass::kUnsafe;
    // Takes in the structural faults and kReadFailed. A new ZipFault also lands here unless it
    // gets a case above.
    default:
      return ZipFaultClass::kInvalid;
  }
}

std::string_view ZipFaultName(ZipFault fault) {
  switch (fault) {
    case ZipFault::kNone: return "none";
    case ZipFault::kPackageSize: return "package size";
    case ZipFault::kReadFailed: return "read failed";
    case ZipFault::kNoEndRecord: return "no end record";
    case ZipFault::kEndRecord: return "end record";
    case ZipFault::kCentralDirectory: return "central directory";
    case ZipFault::kLocalHeader: return "local header";
    case ZipFault::kDataDescriptor: return "data descriptor";
    case ZipFault::kLayout: return "layout";
    case ZipFault::kTooManyEntries: return "too many entries";
    case ZipFault::kSizeRules: return "size rules";
    case ZipFault::kFlags: return "flags";
    case ZipFault::kMethod: return "method";
    case ZipFault::kReparsePoint: return "reparse point";
    case ZipFault::kFileType: return "file type";
    case ZipFault::kEntryName: return "entry name";
    case ZipFault::kExtraField: return "extra field";
    case ZipFault::kDuplicateName: return "duplicate name";
    case ZipFault::kFileAsFolderPart: return "file as folder part";
  }
  // Reached only by a value that has no case above.
  return "unknown";
}

ZipReadResult ReadZipArchive(const platform::ByteSource& source, ZipArchive& archive) {
  EndRecord record;
  ZipReadResult result = FindEndRecord(source, record);
  if (!result.ok()) return result;
  std::vector<ZipEntry> entries;
  if (result = ReadCentralDirectory(source, record, entries); !result.ok()) return result;

  std::vector<RecordSpan> spans;
  spans.reserve(entries.size());
  // By reference, because ReadLocalRecord fills in data_start and record_end, and the span below
  // needs the latter.
  for (ZipEntry& entry : entries) {
    if (result = ReadLocalRecord(source, record.directory_offset, entry); !result.ok()) {
      return result;
    }
    spans.push_back({entry.local_header_offset, entry.record_end});
  }
  if (!TilesUpTo(std::move(spans), record.directory_offset)) return Refuse(ZipFault::kLayout);
  // The caller's archive is first touched here, after the last check, so a refusal leaves it as it
  // was.
  archive.entries = std::move(entries);
  archive.central_directory_offset = record.directory_offset;
  return {};
}

}  // namespace kivovpn::portable
