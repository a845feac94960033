/*
 * Checks file hashing against known digests and against the buffer hash. The small file covers how
 * the expected text is compared, the large one covers reading in several pieces, and the buffer
 * hash is itself tied to a known digest so that the two cannot merely agree on a wrong result.
 */
#include "windows/runner/common/integrity/file_hash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::integrity {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

platform::HeldFile WriteAndOpen(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  return platform::HeldFile::Open(path, platform::HeldKind::kRegularFile);
}

TEST(HashFileSha256, ComparesTheWholeFileWithTheExpectedDigest) {
  const platform::TempRoot root;
  const auto file = WriteAndOpen(root.path() / "abc", "abc");
  ASSERT_TRUE(file.IsOpen());
  std::string upper(kAbcDigest);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string changed(kAbcDigest);
  // The digest ends in "d", so this changes only its last digit.
  changed.back() = 'c';
  EXPECT_TRUE(HashFileSha256(file, kAbcDigest));
  EXPECT_TRUE(HashFileSha256(file, upper));
  EXPECT_TRUE(HashFileSha256(file, kAbcDigest));  // reads from offset 0 every time
  EXPECT_FALSE(HashFileSha256(file, changed));
  // A digest of 63 or 65 characters is refused even though the rest of it matches.
  EXPECT_FALSE(HashFileSha256(file, kAbcDigest.substr(1)));
  EXPECT_FALSE(HashFileSha256(file, std::string(kAbcDigest) + "0"));

  const auto empty = WriteAndOpen(root.path() / "empty", "");
  std::string empty_digest;
  ASSERT_TRUE(Sha256HexOfBuffer({}, empty_digest));
  EXPECT_EQ(empty_digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The digest is the right one for no bytes, so the refusal comes from the file's size.
  EXPECT_FALSE(HashFileSha256(empty, empty_digest));  // an empty file is refused
}

TEST(HashFileSha256, ReadsLargeFilesInChunks) {
  const platform::TempRoot root;
  // 196625 bytes: three blocks of 65536 and a rest of 17, so the last read is a short one.
  std::string content(3 * 65536 + 17, '\0');
  // The pattern repeats every 251 bytes, which does not divide 65536, so each block starts 25
  // places further on and a repeated or swapped block would change the digest.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  const auto file = WriteAndOpen(root.path() / "big", content);
  std::string digest;
  ASSERT_TRUE(Sha256HexOfBuffer({reinterpret_cast<const uint8_t*>(content.data()), content.size()},
                                digest));
  EXPECT_TRUE(HashFileSha256(file, digest));

  std::string abc;
  const uint8_t bytes[] = {'a', 'b', 'c'};
  ASSERT_TRUE(Sha256HexOfBuffer(bytes, abc));
  EXPECT_EQ(abc, kAbcDigest);
}

}  // namespace
}  // namespace kivovpn::integrity
