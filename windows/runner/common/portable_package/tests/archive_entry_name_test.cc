/*
 * Checks the rules for names in the package with tables of accepted and refused examples. The
 * first test runs each name as a file or a folder and compares both the verdict and the normalized
 * output. The other two cover the match against the bundle's own file names and the search for a
 * file that another path needs as a folder.
 */
#include "windows/runner/common/portable_package/archive_entry_name.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::portable {
namespace {

struct NameCase {
  std::string name;
  ArchiveEntryKind kind;
  bool accepted;
  std::string normalized;
};

std::string Repeat(std::string_view part, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += part;
  return text;
}

TEST(IsSafeArchiveEntryName, FollowsTheNameRulesForEachKind) {
  constexpr ArchiveEntryKind kFile = ArchiveEntryKind::kFile;
  constexpr ArchiveEntryKind kFolder = ArchiveEntryKind::kDirectory;
  // "KivoVPN/" is 8 bytes, so 232 more make the longest accepted name, 240 bytes, and 233 are too
  // many. Below the top folder 16 parts are allowed: 15 times "d/" and "f" for a file, or 16 times
  // "d/" for a folder, whose closing slash adds no part. The name with a null byte is given its
  // length, 11, because a plain literal would end at that byte.
  const NameCase cases[] = {
      {"KivoVPN/", kFolder, true, ""},
      {"KivoVPN//", kFolder, true, ""},
      {"KivoVPN/", kFile, false, ""},
      {"KivoVPN/data/", kFolder, true, "data"},
      {"KivoVPN/data", kFolder, false, ""},
      {"KivoVPN/data/", kFile, false, ""},
      {"KivoVPN/data/app.so", kFile, true, "data/app.so"},
      {"KivoVPN/A-z_0.9", kFile, true, "A-z_0.9"},
      {"KivoVPN/com10", kFile, true, "com10"},
      {"KivoVPN/console", kFile, true, "console"},
      {"KivoVPN/lpt", kFile, true, "lpt"},
      {"KivoVPN/x/NUL", kFile, false, ""},
      {"KivoVPN/Aux.tar.gz", kFile, false, ""},
      {"KivoVPN/prn", kFolder, false, ""},
      {"KivoVPN/LPT9.txt", kFile, false, ""},
      {"KivoVPN/com0", kFile, false, ""},
      {"KivoVPN/a//b", kFile, false, ""},
      {"KivoVPN/./a", kFile, false, ""},
      {"KivoVPN/a/..", kFile, false, ""},
      {"KivoVPN/a./b", kFile, false, ""},
      {"KivoVPN/a b", kFile, false, ""},
      {"KivoVPN/a\\b", kFile, false, ""},
      {std::string("KivoVPN/a\0b", 11), kFile, false, ""},
      {"KivoVPN/caf\xc3\xa9", kFile, false, ""},
      {"KivoVPN/a:b", kFile, false, ""},
      {"kivovpn/a", kFile, false, ""},
      {"/KivoVPN/a", kFile, false, ""},
      {"KivoVPN", kFolder, false, ""},
      {"KivoVPN/" + std::string(232, 'n'), kFile, true, std::string(232, 'n')},
      {"KivoVPN/" + std::string(233, 'n'), kFile, false, ""},
      {"KivoVPN/" + Repeat("d/", 15) + "f", kFile, true, Repeat("d/", 15) + "f"},
      {"KivoVPN/" + Repeat("d/", 16) + "f", kFile, false, ""},
      {"KivoVPN/" + Repeat("d/", 16), kFolder, true, Repeat("d/", 15) + "d"},
      {"KivoVPN/" + Repeat("d/", 17), kFolder, false, ""},
  };
  for (const NameCase& c : cases) {
    // A marker value: a refused name must leave the output as it was, so the marker has to
    // survive.
    std::string normalized = "untouched";
    EXPECT_EQ(IsSafeArchiveEntryName(c.name, c.kind, normalized), c.accepted) << c.name;
    EXPECT_EQ(normalized, c.accepted ? c.normalized : "untouched") << c.name;
  }
}

TEST(PortableBundleNames, AreWholeNamesInAnyCase) {
  for (const char* name : {"kivovpn-runtime.exe", "KIVOVPN-RUNTIME.EXE", "portable-runtime.manifest",
                           "kivovpn.portable", "README-PORTABLE.txt"}) {
    EXPECT_TRUE(IsPortableBundleName(name)) << name;
  }
  // A shortened name, a path in a subfolder, a longer name and an empty one do not match.
  for (const char* name : {"kivovpn-runtime", "data/kivovpn.portable", "readme-portable.txt.bak", ""}) {
    EXPECT_FALSE(IsPortableBundleName(name)) << name;
  }
}

TEST(HasFileAsFolderPart, FindsAFileStandingForAFolder) {
  const LowerNameSet files = {"data", "readme.txt"};
  EXPECT_TRUE(HasFileAsFolderPart({"data/app.so"}, files));
  EXPECT_TRUE(HasFileAsFolderPart({"x/y", "data/sub/deep"}, files));
  // "data" is the whole path here, not a folder part; "database" only begins with the same
  // letters; in "x/data" it is the last part.
  EXPECT_FALSE(HasFileAsFolderPart({"data", "database/x", "x/data"}, files));
}

}  // namespace
}  // namespace kivovpn::portable
