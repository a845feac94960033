/*
 * Checks how the system's name and version are found, first on os-release text alone and then
 * through MachineOsInfo on files under a temporary root. The kernel details come from the running
 * machine even then, so only the name and version can be steered by the test.
 */
#include "windows/runner/platform/core/os_info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string_view>

#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::platform {
namespace {

OsRelease Parse(std::string_view text) {
  return ParseOsRelease(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                 text.size()));
}

TEST(OsRelease, ReadsNameAndVersionAsTheFormatQuotesThem) {
  struct Case {
    std::string_view text;
    std::string_view name;
    std::string_view version;
  };
  // The first case puts PRETTY_NAME ahead of NAME, so a parser that matched only the end of a key
  // would show up. The second has CRLF line ends, which must not leave a carriage return in the
  // value.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux", "12"},
      {"NAME=Fedora\r\nVERSION_ID=40\r\n", "Fedora", "40"},
      {"# comment\n\nNAME='Arch Linux'\n", "Arch Linux", ""},
      {"NAME=\"Say \\\"hi\\\"\"\nVERSION_ID=1\nVERSION_ID=2", "Say \"hi\"", "2"},  // the last counts
      {"NAME=two words\nVERSION_ID=\"unterminated\n", "", ""},      // malformed values ignored
      {"NAME=\"$(reboot)\"\nVERSION_ID=\"a\x01\"\n", "", ""},       // expansions, control bytes
      {"NAME=\"Old\"\nNAME=\"bad", "Old", ""},                       // a bad later one keeps the last good
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const OsRelease release = Parse(c.text);
    EXPECT_EQ(release.name, c.name) << c.text;
    EXPECT_EQ(release.version_id, c.version) << c.text;
  }
  // The limit is inclusive: a value one byte longer is dropped whole, not cut to fit.
  EXPECT_EQ(Parse("NAME=" + std::string(kMaxOsReleaseValue + 1, 'a')).name, "");
  EXPECT_EQ(Parse("NAME=" + std::string(kMaxOsReleaseValue, 'a')).name.size(), kMaxOsReleaseValue);
}

TEST(MachineOsInfo, ReadsTheKernelAndTheRootsRelease) {
  TempRoot root;
  OsDescription description;
  // A missing os-release is no failure: Read still succeeds and leaves the name empty.
  ASSERT_TRUE(MachineOsInfo(root.paths()).Read(description));
  EXPECT_FALSE(description.build.empty());
  EXPECT_EQ(description.machine, "x86_64");
  EXPECT_EQ(description.name, "");  // no os-release under the root

  std::filesystem::create_directories(root.path() / "usr/lib");
  std::ofstream(root.path() / "usr/lib/os-release") << "NAME=\"Test OS\"\nVERSION_ID=\"7\"\n";
  ASSERT_TRUE(MachineOsInfo(root.paths()).Read(description));
  EXPECT_EQ(description.name, "Test OS");
  EXPECT_EQ(description.version, "7");

  // Both files now exist and the one in etc wins as a whole. It has no VERSION_ID, so the version
  // must turn empty, neither filled in from usr/lib nor left at "7" in the reused description.
  std::filesystem::create_directories(root.path() / "etc");
  std::ofstream(root.path() / "etc/os-release") << "NAME=Etc\n";
  ASSERT_TRUE(MachineOsInfo(root.paths()).Read(description));
  EXPECT_EQ(description.name, "Etc");
  EXPECT_EQ(description.version, "");
}

}  // namespace
}  // namespace kivovpn::platform
