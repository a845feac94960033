// Test support: a writer of ZIP archives in the portable package's layout, with knobs that break
// one rule at a time (flags, method, attributes, extra fields, data descriptors, local names,
// gaps, declared CRC, end record fields and comment).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivovpn::portable::testing {

enum class DescriptorForm { kNone, kUnsigned, kSigned };

struct ZipWriterEntry {
  std::string name;
  std::vector<uint8_t> data;  // the uncompressed bytes; a name ending in '/' is a folder
  uint16_t method = 8;        // 0 stored, 8 deflate; any other value is written as it is, stored
  uint16_t extra_flags = 0;   // set beside the flag the writer sets for a data descriptor
  uint32_t external_attributes = 0;
  std::vector<uint8_t> central_extra;
  std::vector<uint8_t> local_extra;
  DescriptorForm descriptor = DescriptorForm::kNone;
  std::optional<std::string> local_name;     // a local header name other than the directory's
  std::optional<uint32_t> declared_crc;      // instead of the data's CRC-32
  std::vector<uint8_t> trailing_data;        // after the compressed data, counted as data
  size_t gap_after = 0;                      // stray bytes after the record
};

struct ZipWriterOptions {
  std::vector<uint8_t> comment;
  std::optional<uint16_t> declared_comment_length;
  std::vector<uint8_t> after_comment;
  std::optional<uint16_t> declared_entries;  // both entry counts of the end record
  bool reversed_directory = false;           // the directory lists the records last to first
};

ZipWriterEntry File(std::string_view name, std::string_view content);
ZipWriterEntry Folder(std::string_view name);
std::vector<uint8_t> Bytes(std::string_view text);

// Raw deflate (no zlib header) of the bytes, at the given level.
std::vector<uint8_t> RawDeflate(std::span<const uint8_t> data, int level = 6);

// Writes entries one at a time to a stream, then the central directory and the end record.
class ZipWriter {
 public:
  explicit ZipWriter(std::ostream& out) : out_(out) {}
  void Add(const ZipWriterEntry& entry);
  void Finish(const ZipWriterOptions& options = {});

 private:
  void Put(std::span<const uint8_t> bytes);

  std::ostream& out_;
  uint64_t offset_ = 0;
  std::vector<uint8_t> directory_;
  std::vector<size_t> record_starts_;  // where each entry's directory record begins
  uint32_t count_ = 0;
};

std::vector<uint8_t> BuildZip(const std::vector<ZipWriterEntry>& entries,
                              const ZipWriterOptions& options = {});

}  // namespace kivovpn::portable::testing
