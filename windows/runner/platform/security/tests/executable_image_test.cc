/*
 * Checks the ELF section reader and the version block decoder, mostly on small images built in
 * memory. BuildElf lays out an image, ProgramImage fills one with a version block and a resource,
 * and the tests overwrite single fields with Put before reading the result through SpanByteSource.
 * Several cases count on the section headers being the last thing in the image. The closing test
 * reads the running test program itself, so the reader also meets a file made by a real linker.
 */
#include "windows/runner/platform/security/executable_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::platform {
namespace {

// The type goes into the section header as given and the bytes are stored regardless, so a section
// can claim type 8 and still have contents.
struct TestSection {
  std::string name;
  std::vector<uint8_t> bytes;
  uint32_t type = 1;  // SHT_PROGBITS
};

// Writes value in little-endian order over bytes that must already exist: value 62 with size 2
// gives 3E 00.
void Put(std::vector<uint8_t>& out, size_t at, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A minimal ELF64 image: header, section contents, the name table, then the section headers
// (index 0 null, the given sections, the name table last).
std::vector<uint8_t> BuildElf(const std::vector<TestSection>& sections, uint16_t machine = 62,
                              uint16_t type = 3) {
  std::vector<uint8_t> image(64);
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(image.data(), ident, sizeof ident);
  // The leading NUL makes name offset 0 the empty name, which the null section refers to.
  std::string names(1, '\0');
  std::vector<std::pair<uint64_t, uint32_t>> placed;  // offset, name index
  for (const TestSection& s : sections) {
    // Both positions are noted before anything is appended. In ProgramImage, .text gets offset 64
    // and name index 1; its 4 bytes and 6 name characters put the next section at 68 and 7.
    placed.push_back({image.size(), static_cast<uint32_t>(names.size())});
    names += s.name + '\0';
    image.insert(image.end(), s.bytes.begin(), s.bytes.end());
  }
  const uint32_t names_name = static_cast<uint32_t>(names.size());
  names += std::string(".shstrtab") + '\0';
  const uint64_t names_offset = image.size();
  image.insert(image.end(), names.begin(), names.end());
  const uint64_t table = image.size();
  // Two more than the given sections, for the null entry and the name table: three sections make
  // 5.
  const size_t count = sections.size() + 2;
  // The added bytes are zero, which already makes entry 0 a valid null section.
  image.resize(table + 64 * count);
  for (size_t i = 0; i < sections.size(); ++i) {
    const size_t at = table + 64 * (i + 1);
    Put(image, at, placed[i].second, 4);
    Put(image, at + 4, sections[i].type, 4);
    Put(image, at + 24, placed[i].first, 8);
    Put(image, at + 32, sections[i].bytes.size(), 8);
  }
  const size_t last = table + 64 * (count - 1);
  Put(image, last, names_name, 4);
  Put(image, last + 4, 3, 4);
  Put(image, last + 24, names_offset, 8);
  Put(image, last + 32, names.size(), 8);
  // The header is completed last because the table's offset and count are known only now. Fields
  // left at zero are ones the reader does not look at.
  Put(image, 16, type, 2);
  Put(image, 18, machine, 2);
  Put(image, 20, 1, 4);
  Put(image, 40, table, 8);
  Put(image, 52, 64, 2);
  Put(image, 58, 64, 2);
  Put(image, 60, count, 2);
  Put(image, 62, count - 1, 2);
  return image;
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> VersionBlock(std::string_view name, std::array<uint16_t, 4> version) {
  const auto block = EncodeVersionBlock(name, version, kImageFileTypeApplication);
  return {block.begin(), block.end()};
}

std::vector<uint8_t> ProgramImage() {
  return BuildElf({{".text", Bytes("code")},
                   {".kivovpn.version", VersionBlock("KivoVPN", {1, 0, 17, 0})},
                   {".kivovpn.rcdata.300", Bytes("KIVOVPN_RUNTIME_V1\n")}});
}

TEST(ExecutableImage, ReadsVersionBlockAndResources) {
  const std::vector<uint8_t> bytes = ProgramImage();
  const SpanByteSource source(bytes);
  const auto image = ExecutableImage::Read(source);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->IsX64());
  const auto block = image->ReadVersionBlock();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->product_name, "KivoVPN");
  EXPECT_EQ(block->file_version, (std::array<uint16_t, 4>{1, 0, 17, 0}));
  EXPECT_EQ(block->file_type, kImageFileTypeApplication);
  EXPECT_EQ(image->LoadResource(300, 65536), Bytes("KIVOVPN_RUNTIME_V1\n"));
  // The resource has 19 bytes, so 18 is the largest cap that must refuse it.
  EXPECT_EQ(image->LoadResource(300, 18), std::nullopt);  // above the caller's cap
  // 30 and 3000 share their leading digits with 300, so a lookup that compared prefixes would
  // wrongly find something.
  EXPECT_EQ(image->LoadResource(30, 65536), std::nullopt);
  EXPECT_EQ(image->LoadResource(3000, 65536), std::nullopt);
}

TEST(ExecutableImage, RefusesOtherFormatsAndBrokenHeaders) {
  struct Case {
    const char* name;
    size_t offset;
    uint64_t value;
    size_t size;
  };
  // Each case spoils one field of a good image. ProgramImage has 5 section headers, so name table
  // index 9 is out of range. The table offset 0xFFFFFFFFFFFFFF00 plus 5 * 64 would wrap around to
  // 64 and look valid if the reader added instead of subtracting.
  const Case cases[] = {
      {"not ELF", 0, 'M' | 'Z' << 8, 2},
      {"32-bit class", 4, 1, 1},
      {"big-endian", 5, 2, 1},
      {"relocatable object", 16, 1, 2},
      {"ELF version 0", 20, 0, 4},
      {"section headers of 40 bytes", 58, 40, 2},
      {"no sections", 60, 0, 2},
      {"name table index out of range", 62, 9, 2},
      {"name table index escaped", 62, 0xFFFF, 2},
      {"section table beyond the end", 40, 0xFFFFFFFFFFFFFF00u, 8},
      {"section table inside the header", 40, 8, 8},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = ProgramImage();
    Put(bytes, c.offset, c.value, c.size);
    const SpanByteSource source(bytes);
    EXPECT_FALSE(ExecutableImage::Read(source)) << c.name;
  }
  // An image without sections of its own still has the null entry and the name table, so it is
  // well formed; just the x64 test may turn it down.
  const std::vector<uint8_t> arm = BuildElf({}, kMachineAarch64);
  const SpanByteSource arm_source(arm);
  ASSERT_TRUE(ExecutableImage::Read(arm_source));
  EXPECT_FALSE(IsX64Image(arm_source));
}

TEST(ExecutableImage, EveryTruncationIsRefused) {
  const std::vector<uint8_t> bytes = ProgramImage();
  for (size_t size = 0; size < bytes.size(); ++size) {
    const SpanByteSource source(std::span<const uint8_t>(bytes).first(size));
    // The section headers sit at the end: every cut removes some of them.
    EXPECT_FALSE(ExecutableImage::Read(source)) << size;
  }
}

TEST(ExecutableImage, RefusesSectionsThatAreNotWhatTheySeem) {
  const auto block = VersionBlock("KivoVPN", {1, 0, 0, 0});
  struct Case {
    const char* name;
    std::vector<TestSection> sections;
  };
  // The headers are sound in these images, so Read must succeed and the refusal has to come from
  // the lookup or the decoder.
  const Case cases[] = {
      {"named twice", {{".kivovpn.version", block}, {".kivovpn.version", block}}},
      {"no bytes in the file", {{".kivovpn.version", block, 8}}},
      {"longer name", {{".kivovpn.version2", block}}},
      {"block one byte short", {{".kivovpn.version", {block.begin(), block.end() - 1}}}},
  };
  for (const Case& c : cases) {
    const auto bytes = BuildElf(c.sections);
    const SpanByteSource source(bytes);
    const auto image = ExecutableImage::Read(source);
    ASSERT_TRUE(image) << c.name;
    EXPECT_FALSE(image->ReadVersionBlock()) << c.name;
  }
  // A section whose declared size runs past the end of the file.
  auto bytes = BuildElf({{".kivovpn.rcdata.1", Bytes("data")}});
  // One section makes three headers of 64 bytes at the end of the image. The section's own header
  // is the second, and its size field sits 32 bytes into it.
  const uint64_t table = bytes.size() - 3 * 64;
  Put(bytes, table + 64 + 32, 0x7FFFFFFFFFFFFFFFu, 8);
  const SpanByteSource source(bytes);
  const auto image = ExecutableImage::Read(source);
  ASSERT_TRUE(image);
  // With SIZE_MAX as the cap, it is the check against the file size that must refuse the section
  // before memory is allocated.
  EXPECT_FALSE(image->LoadResource(1, SIZE_MAX));
}

TEST(DecodeVersionBlock, ChecksMagicNameAndPadding) {
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
    bool accepted;
  };
  // The name length is at 20 and the name starts at 24. Length 8 takes in the zero byte after the
  // seven letters, and 24 + 7 is the first byte of padding.
  const Case cases[] = {
      {"as encoded", 0, 'K', true},
      {"magic changed", 7, '2', false},
      {"name length 0", 20, 0, false},
      {"name length 65", 20, 65, false},
      {"name length longer than the name", 20, 8, false},
      {"NUL inside the name", 25, 0, false},
      {"byte after the name", 24 + 7, 'x', false},
  };
  for (const Case& c : cases) {
    auto block = VersionBlock("KivoVPN", {1, 2, 3, 4});
    block[c.offset] = c.value;
    EXPECT_EQ(DecodeVersionBlock(block).has_value(), c.accepted) << c.name;
  }
}

TEST(ExecutableImage, ReadsThisTestProgramThroughItsDescriptor) {
  const auto own = TryGetModulePath();
  ASSERT_TRUE(own);
  const HeldFile file = HeldFile::Open(*own, HeldKind::kRegularFile);
  ASSERT_TRUE(file.IsOpen());
  const HeldFileSource source(file);
  ASSERT_TRUE(source.ok());
  const auto image = ExecutableImage::Read(source);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->IsX64());
  EXPECT_FALSE(image->ReadVersionBlock());  // no version block in a test program
  // Read refuses files above kMaxImageSize, so this cap cannot be what makes the lookup fail.
  EXPECT_TRUE(image->ReadSection(".text", kMaxImageSize));
}

}  // namespace
}  // namespace kivovpn::platform
