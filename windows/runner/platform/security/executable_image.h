// Reading executable images: our own bounded reader of ELF64 section tables, standing in for the
// PE header check, the version resource and RCDATA resources. Every read of the input is checked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/byte_source.h"

namespace kivovpn::platform {

// The largest image the reader accepts (the bound of every checked file).
inline constexpr uint64_t kMaxImageSize = 536870912;

inline constexpr uint16_t kMachineX86_64 = 62;    // EM_X86_64
inline constexpr uint16_t kMachineAarch64 = 183;  // EM_AARCH64

// The version block: section ".kivovpn.version", exactly kVersionBlockSize bytes, little-endian.
//   offset  0  8 bytes  magic "KVVERS01"
//   offset  8  4 x u16  file version: major, minor, patch, fourth part
//   offset 16  u32      file type (kImageFileTypeApplication for a program)
//   offset 20  u32      product name length in bytes, 1..kVersionProductNameCapacity
//   offset 24  64 bytes product name, UTF-8 without NUL, zero bytes after it
inline constexpr std::string_view kVersionSectionName = ".kivovpn.version";
inline constexpr std::string_view kVersionBlockMagic = "KVVERS01";
inline constexpr size_t kVersionProductNameCapacity = 64;
inline constexpr size_t kVersionBlockSize = 24 + kVersionProductNameCapacity;
inline constexpr uint32_t kImageFileTypeApplication = 1;  // as VFT_APP

// Resources: section ".kivovpn.rcdata.<id>", the id in decimal without leading zeros.
inline constexpr std::string_view kResourceSectionPrefix = ".kivovpn.rcdata.";

struct ImageVersionBlock {
  std::array<uint16_t, 4> file_version{};
  uint32_t file_type = 0;
  std::string product_name;
};

// The bytes of a version block; constexpr so that a program can carry it as a constant object.
constexpr std::array<uint8_t, kVersionBlockSize> EncodeVersionBlock(
    std::string_view product_name, std::array<uint16_t, 4> file_version, uint32_t file_type) {
  std::array<uint8_t, kVersionBlockSize> out{};
  for (size_t i = 0; i < kVersionBlockMagic.size(); ++i) {
    out[i] = static_cast<uint8_t>(kVersionBlockMagic[i]);
  }
  for (size_t i = 0; i < 4; ++i) {
    out[8 + 2 * i] = static_cast<uint8_t>(file_version[i] & 0xFF);
    out[9 + 2 * i] = static_cast<uint8_t>(file_version[i] >> 8);
  }
  const auto put32 = [&out](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const size_t name_length = product_name.size() < kVersionProductNameCapacity
                                 ? product_name.size()
                                 : kVersionProductNameCapacity;
  put32(16, file_type);
  put32(20, static_cast<uint32_t>(name_length));
  for (size_t i = 0; i < name_length; ++i) out[24 + i] = static_cast<uint8_t>(product_name[i]);
  return out;
}

// Decodes a version block; empty when the size, magic, name length or padding is wrong.
std::optional<ImageVersionBlock> DecodeVersionBlock(std::span<const uint8_t> bytes);

// An ELF64 little-endian image of type ET_EXEC or ET_DYN whose header and section header table lie
// inside the source. Keeps a reference to the source, which must outlive it.
class ExecutableImage {
 public:
  // Checks the header and the section header table (size 64..kMaxImageSize, ELF64, little-endian,
  // version 1, ET_EXEC or ET_DYN, 64-byte section headers inside the source, a valid section name
  // table). Empty and kErrorBadExeFormat as the thread's last error when not such an image.
  static std::optional<ExecutableImage> Read(const ByteSource& source);

  uint16_t Machine() const { return machine_; }
  bool IsX64() const { return machine_ == kMachineX86_64; }

  // The contents of the one section of that name that has bytes in the file, when its size is
  // 1..max_size. Empty when the section is missing, named twice, holds no file bytes, lies outside
  // the source or is larger; the size is checked before anything is allocated.
  std::optional<std::vector<uint8_t>> ReadSection(std::string_view name, size_t max_size) const;

  // The decoded ".kivovpn.version" section.
  std::optional<ImageVersionBlock> ReadVersionBlock() const;

  // The resource of that id, when its size is 1..max_size.
  std::optional<std::vector<uint8_t>> LoadResource(uint32_t id, size_t max_size) const;

 private:
  struct Section {
    uint64_t offset = 0;
    uint64_t size = 0;
  };
  ExecutableImage(const ByteSource& source, uint16_t machine, uint64_t section_table,
                  uint16_t section_count, Section names)
      : source_(&source),
        machine_(machine),
        section_table_(section_table),
        section_count_(section_count),
        names_(names) {}
  std::optional<Section> FindSection(std::string_view name) const;

  const ByteSource* source_;
  uint16_t machine_;
  uint64_t section_table_;
  uint16_t section_count_;
  Section names_;
};

// True for an x86-64 image as ExecutableImage::Read accepts it.
bool IsX64Image(const ByteSource& source);

}  // namespace kivovpn::platform
