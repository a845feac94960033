/*
 * Checks that a file's identity follows the file through a rename and differs between two files,
 * and that a handle that is not open has none.
 */
#include "windows/runner/common/integrity/file_identity.h"

#include <gtest/gtest.h>

#include <fstream>

#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::integrity {
namespace {

namespace fs = std::filesystem;

std::optional<FileIdentity> IdentityOf(const fs::path& path) {
  return GetFileIdentity(platform::HeldFile::Open(path, platform::HeldKind::kRegularFile));
}

TEST(GetFileIdentity, NamesTheFileNotThePath) {
  const platform::TempRoot root;
  std::ofstream(root.path() / "a") << "a";
  // The same content as "a", so only the identity can tell the two files apart.
  std::ofstream(root.path() / "b") << "a";
  const auto a = IdentityOf(root.path() / "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(IdentityOf(root.path() / "a"), a);
  EXPECT_NE(IdentityOf(root.path() / "b"), a);
  fs::rename(root.path() / "a", root.path() / "c");
  // The identity read before the rename must be found again under the new name.
  EXPECT_EQ(IdentityOf(root.path() / "c"), a);
  EXPECT_EQ(GetFileIdentity(platform::HeldFile()), std::nullopt);
}

}  // namespace
}  // namespace kivovpn::integrity
