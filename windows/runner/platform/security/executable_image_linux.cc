/*
 * Finds named sections in a 64-bit little-endian ELF file and takes the version block and numbered
 * resources out of them. Read checks the header and the section name table, then hands their
 * positions to an ExecutableImage; FindSection walks the section headers on each lookup, and
 * ReadSection, ReadVersionBlock and LoadResource rest on it. Section contents are not cached, so
 * lookups go back to the ByteSource. Read sets kErrorBadExeFormat when it refuses a file, while a
 * failed lookup just gives nullopt.
 */
#include "windows/runner/platform/security/executable_image.h"

#include <string>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// ELF64 constants (System V gABI); only what the section reader needs.
constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr uint8_t kElfClass64 = 2;
constexpr uint8_t kElfDataLittleEndian = 1;
constexpr uint8_t kElfVersionCurrent = 1;
constexpr uint16_t kTypeExecutable = 2;
constexpr uint16_t kTypeShared = 3;
constexpr uint64_t kHeaderSize = 64;
constexpr uint64_t kSectionHeaderSize = 64;
// In ELF, section indexes from here up have special meanings (0xFFFF says the real index is stored
// elsewhere), so they are not positions in the table.
constexpr uint16_t kFirstReservedIndex = 0xFF00;
constexpr uint32_t kSectionNull = 0;
constexpr uint32_t kSectionStringTable = 3;
// Such a section, .bss for one, has a size but no bytes in the file, so its offset must not be
// followed.
constexpr uint32_t kSectionNoBits = 8;

// Built byte by byte, so host byte order and alignment do not matter: 3E 00 gives 62.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) {
  return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

// Subtracts rather than adds, so an offset near 2^64 cannot wrap past the check; the first test
// keeps the subtraction from going below zero. With total 100, offset 90 and size 20 fail because
// 20 > 10, while offset 100 and size 0 pass.
bool RangeInside(uint64_t offset, uint64_t size, uint64_t total) {
  return offset <= total && size <= total - offset;
}

struct RawSection {
  uint32_t name = 0;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Does not check index itself: callers keep it below the section count, and Read has already shown
// that the whole table lies inside the file.
bool ReadSectionHeader(const ByteSource& source, uint64_t table, uint16_t index, RawSection& out) {
  uint8_t raw[kSectionHeaderSize];
  if (!source.ReadAt(table + index * kSectionHeaderSize, raw)) return false;
  out.name = Le32(raw);
  out.type = Le32(raw + 4);
  out.offset = Le64(raw + 24);
  out.size = Le64(raw + 32);
  return true;
}

std::optional<ExecutableImage> BadFormat() {
  SetLastError(kErrorBadExeFormat);
  return std::nullopt;
}

}  // namespace

// Layout: magic at 0, four 16-bit version parts at 8, file type at 16, name length at 20, name
// field from 24 to the end.
std::optional<ImageVersionBlock> DecodeVersionBlock(std::span<const uint8_t> bytes) {
  if (bytes.size() != kVersionBlockSize) return std::nullopt;
  for (size_t i = 0; i < kVersionBlockMagic.size(); ++i) {
    if (bytes[i] != static_cast<uint8_t>(kVersionBlockMagic[i])) return std::nullopt;
  }
  ImageVersionBlock block;
  for (size_t i = 0; i < 4; ++i) block.file_version[i] = Le16(bytes.data() + 8 + 2 * i);
  block.file_type = Le32(bytes.data() + 16);
  const uint32_t name_length = Le32(bytes.data() + 20);
  if (name_length == 0 || name_length > kVersionProductNameCapacity) return std::nullopt;
  const auto name = bytes.subspan(24);
  // Fails on a zero byte below name_length and on a nonzero one from there on. "KivoVPN" with
  // length 8 is refused at index 7, which is zero.
  for (size_t i = 0; i < name.size(); ++i) {
    // The name holds no NUL; the rest of its field is zero, so each block has one reading.
    if ((i < name_length) == (name[i] == 0)) return std::nullopt;
  }
  block.product_name.assign(reinterpret_cast<const char*>(name.data()), name_length);
  return block;
}

std::optional<ExecutableImage> ExecutableImage::Read(const ByteSource& source) {
  const uint64_t size = source.Size();
  if (size < kHeaderSize || size > kMaxImageSize) return BadFormat();
  uint8_t header[kHeaderSize];
  if (!source.ReadAt(0, header)) return BadFormat();
  for (size_t i = 0; i < sizeof kElfMagic; ++i) {
    if (header[i] != kElfMagic[i]) return BadFormat();
  }
  if (header[4] != kElfClass64 || header[5] != kElfDataLittleEndian ||
      header[6] != kElfVersionCurrent) {
    return BadFormat();
  }
  const uint16_t type = Le16(header + 16);
  const uint16_t machine = Le16(header + 18);
  const uint32_t version = Le32(header + 20);
  const uint64_t section_table = Le64(header + 40);
  const uint16_t header_size = Le16(header + 52);
  const uint16_t section_header_size = Le16(header + 58);
  const uint16_t section_count = Le16(header + 60);
  const uint16_t names_index = Le16(header + 62);
  // Position-independent programs carry the shared-object type, so both are accepted. The entry
  // size must be exactly 64 because ReadSectionHeader steps by that amount.
  if ((type != kTypeExecutable && type != kTypeShared) || version != kElfVersionCurrent ||
      header_size != kHeaderSize || section_header_size != kSectionHeaderSize) {
    return BadFormat();
  }
  // Extended section numbering (a count of 0, an escaped name index) is not used by our programs.
  if (section_count == 0 || names_index == 0 || names_index >= kFirstReservedIndex ||
      names_index >= section_count || section_table < kHeaderSize ||
      !RangeInside(section_table, section_count * kSectionHeaderSize, size)) {
    return BadFormat();
  }
  RawSection names;
  if (!ReadSectionHeader(source, section_table, names_index, names) ||
      names.type != kSectionStringTable || names.size == 0 ||
      !RangeInside(names.offset, names.size, size)) {
    return BadFormat();
  }
  // The machine is stored unchecked: an image for another processor reads fine, and IsX64 tells
  // the difference.
  return ExecutableImage(source, machine, section_table, section_count,
                         Section{names.offset, names.size});
}

std::optional<ExecutableImage::Section> ExecutableImage::FindSection(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  // The name is compared with its terminating NUL, read straight from the name table.
  std::string wanted(name);
  // Without the NUL, a lookup of .kivovpn.rcdata.30 would also match .kivovpn.rcdata.300.
  wanted.push_back('\0');
  std::string candidate(wanted.size(), '\0');
  // The scan goes on after a match, so a second section of the same name fails the lookup instead
  // of the order deciding.
  std::optional<Section> found;
  for (uint16_t index = 0; index < section_count_; ++index) {
    RawSection section;
    if (!ReadSectionHeader(*source_, section_table_, index, section)) return std::nullopt;
    // A name starting too near the end of the name table to hold the wanted one cannot match; it
    // is skipped, not treated as an error.
    if (section.type == kSectionNull || !RangeInside(section.name, wanted.size(), names_.size)) {
      continue;
    }
    if (!source_->ReadAt(
            names_.offset + section.name,
            std::span(reinterpret_cast<uint8_t*>(candidate.data()), candidate.size()))) {
      return std::nullopt;
    }
    if (candidate != wanted) continue;
    // Tested after the name matches, so a bad range in an unrelated section does not block this
    // lookup.
    if (found || section.type == kSectionNoBits ||
        !RangeInside(section.offset, section.size, source_->Size())) {
      return std::nullopt;  // named twice, or no bytes of its own in the file
    }
    found = Section{section.offset, section.size};
  }
  return found;
}

std::optional<std::vector<uint8_t>> ExecutableImage::ReadSection(std::string_view name,
                                                                 size_t max_size) const {
  const std::optional<Section> section = FindSection(name);
  // The size comes from the file, so it is capped before memory is allocated for it; the cap also
  // makes the cast to size_t lossless.
  if (!section || section->size == 0 || section->size > max_size) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(section->size));
  if (!source_->ReadAt(section->offset, bytes)) return std::nullopt;
  return bytes;
}

std::optional<ImageVersionBlock> ExecutableImage::ReadVersionBlock() const {
  // This cap still lets a shorter section through; DecodeVersionBlock insists on the exact size.
  const auto bytes = ReadSection(kVersionSectionName, kVersionBlockSize);
  if (!bytes) return std::nullopt;
  return DecodeVersionBlock(*bytes);
}

std::optional<std::vector<uint8_t>> ExecutableImage::LoadResource(uint32_t id,
                                                                  size_t max_size) const {
  return ReadSection(std::string(kResourceSectionPrefix) + std::to_string(id), max_size);
}

bool IsX64Image(const ByteSource& source) {
  const std::optional<ExecutableImage> image = ExecutableImage::Read(source);
  return image && image->IsX64();
}

}  // namespace kivovpn::platform
