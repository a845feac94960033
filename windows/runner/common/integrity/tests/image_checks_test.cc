/*
 * Checks the recognition of x64 program images and the reading of their version block. The built
 * service program shows the accepted case, while the refusals come from small files that are no
 * images and from copies of the fixture program with a few bytes changed. Each patched copy is
 * read both by path and through an opened file, and the two ways must agree.
 */
#include "windows/runner/common/integrity/image_checks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::integrity {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A copy of the fixture program with `patch` applied to the bytes of its version block.
fs::path PatchedFixture(const fs::path& folder, size_t offset, std::string_view patch) {
  std::string bytes = ReadAll(KIVOVPN_FIXTURE_PROGRAM);
  // The section comes before the debug information, which may name the magic too.
  const size_t block = bytes.find("KVVERS01");
  EXPECT_NE(block, std::string::npos);
  // Replaces as many bytes as the patch has, so the file keeps its size and everything after the
  // block stays at its offset.
  bytes.replace(block + offset, patch.size(), patch);
  const fs::path path = folder / "program";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(IsX64Image, TheBuiltServiceProgramIsAnX64ImageOfTheProduct) {
  const auto file =
      platform::HeldFile::Open(KIVOVPN_SERVICE_BINARY, platform::HeldKind::kRegularFile);
  ASSERT_TRUE(file.IsOpen());
  EXPECT_TRUE(IsX64Image(file));
  RuntimeVersion version;
  ASSERT_TRUE(ReadFileVersion(fs::path(KIVOVPN_SERVICE_BINARY), version, true));
  EXPECT_EQ(FormatVersion(version), KIVOVPN_PROJECT_VERSION);
}

TEST(IsX64Image, RefusesOtherFiles) {
  const platform::TempRoot root;
  std::ofstream(root.path() / "script") << "#!/bin/sh\nexit 0\n";
  // The literal is split because "E" is a hex digit and would otherwise be taken into the \x7F
  // escape. The file holds the four magic bytes of an ELF image and no header after them.
  std::ofstream(root.path() / "tiny") << "\x7F"
                                         "ELF";
  for (const char* name : {"script", "tiny"}) {
    const auto file =
        platform::HeldFile::Open(root.path() / name, platform::HeldKind::kRegularFile);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_FALSE(IsX64Image(file)) << name;
    RuntimeVersion version;
    EXPECT_FALSE(ReadFileVersion(root.path() / name, version, false)) << name;
  }
  // e_machine of EM_AARCH64: a well-formed image of another machine.
  std::string arm = ReadAll(KIVOVPN_FIXTURE_PROGRAM);
  // The machine field is two bytes at offset 18, low byte first, so 183 and 0 make 183 while the
  // rest of the image stays as built.
  arm[18] = static_cast<char>(183);
  arm[19] = 0;
  std::ofstream(root.path() / "arm", std::ios::binary) << arm;
  EXPECT_FALSE(
      IsX64Image(platform::HeldFile::Open(root.path() / "arm", platform::HeldKind::kRegularFile)));
}

TEST(ReadFileVersion, ChecksTheVersionBlock) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    size_t offset;
    std::string patch;
    bool require_product_name;
    bool accepted;
  };
  // The version parts are 16-bit numbers, low byte first, at offsets 8, 10, 12 and 14: "\x00\x01"
  // at 8 reads as major 256, one over the limit, and "\xFF\xFF" at 12 as patch 65535, the highest
  // allowed. The s suffix keeps the zero bytes, at which a plain literal would end.
  const Case cases[] = {
      {"as built", 0, "KVVERS01", true, true},
      {"version 1.2.3", 8, "\x01\x00\x02\x00\x03\x00"s, true, true},
      {"fourth part 1", 14, "\x01\x00"s, true, false},
      {"major 256", 8, "\x00\x01"s, true, false},
      {"minor 256", 10, "\x00\x01"s, true, false},
      {"patch 65535", 12, "\xFF\xFF"s, true, true},
      {"file type library", 16, "\x02"s, true, false},
      {"product name in another letter case", 24, "kivoVPN", true, false},
      {"product name not required", 24, "OtherVP", false, true},
      {"damaged magic", 0, "KVVERS02", false, false},
  };
  for (const Case& c : cases) {
    const platform::TempRoot root;
    const fs::path path = PatchedFixture(root.path(), c.offset, c.patch);
    // Starts with a version that no patch produces; this loop compares only acceptance, and the
    // numbers themselves are checked once after it.
    RuntimeVersion version{9, 9, 9};
    EXPECT_EQ(ReadFileVersion(path, version, c.require_product_name), c.accepted) << c.name;
    OpenedFile file;
    ASSERT_TRUE(OpenRegularFile(file, path, true)) << c.name;
    EXPECT_EQ(ReadFileVersion(file, version, c.require_product_name), c.accepted) << c.name;
  }
  const platform::TempRoot root;
  RuntimeVersion version;
  ASSERT_TRUE(
      ReadFileVersion(PatchedFixture(root.path(), 8, "\x01\x00\x02\x00\x03\x00"s), version, true));
  EXPECT_EQ(version, (RuntimeVersion{1, 2, 3}));
}

}  // namespace
}  // namespace kivovpn::integrity
