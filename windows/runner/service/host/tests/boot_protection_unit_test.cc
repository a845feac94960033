/*
 * Checks the systemd unit that starts the boot protection, from its text to its files on disk. The
 * first test pins paths and text exactly, the second hands the generated text to systemd-analyze,
 * the third feeds in paths that must be refused, and the last installs and removes the unit below
 * a temporary root. Passing SystemPaths("/") only computes names and text here; files are written
 * solely under a TempRoot, so the machine's own units stay untouched.
 */
#include "windows/runner/service/host/boot_protection_unit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_command.h"

namespace kivovpn::host {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, which then fails the comparison with the
// expected text.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BootProtectionUnit, RunsTheBootModeBeforeTheNetworkAndAfterNftablesUnderTheMachineRoot) {
  const platform::SystemPaths machine("/");
  EXPECT_EQ(BootProtectionUnitPath(machine), "/etc/systemd/system/kivovpn-boot-protection.service");
  EXPECT_EQ(BootProtectionUnitLink(machine),
            "/etc/systemd/system/sysinit.target.wants/kivovpn-boot-protection.service");
  // With "/" as root the text has no Environment line. RequiresMountsFor names the state folder
  // and the program's own folder, here /opt/KivoVPN from /opt/KivoVPN/kivovpn-service.
  EXPECT_EQ(BootProtectionUnitText(machine, "/opt/KivoVPN/kivovpn-service"),
            "# Laid by the installation of KivoVPN: the kill switch holds from the machine's "
            "start\n"
            "# until the service takes over.\n"
            "[Unit]\n"
            "Description=KivoVPN — protection au démarrage\n"
            "DefaultDependencies=no\n"
            "Wants=network-pre.target\n"
            "After=nftables.service\n"
            "Before=network-pre.target\n"
            "PartOf=nftables.service\n"
            "ReloadPropagatedFrom=nftables.service\n"
            "RequiresMountsFor=/var/lib/kivovpn /opt/KivoVPN\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "RemainAfterExit=yes\n"
            "ExecStart=/opt/KivoVPN/kivovpn-service --kivovpn-boot-protection\n"
            "ExecReload=/opt/KivoVPN/kivovpn-service --kivovpn-boot-protection\n"
            "\n"
            "[Install]\n"
            "WantedBy=sysinit.target\n");
}

// systemd's own reading of the unit, under the machine root and under a test root, with a
// program that is there: a key it does not know or a value it refuses is a line of output.
TEST(BootProtectionUnit, SystemdReadsTheUnitWithoutAWord) {
  if (platform::RunLabCommand({"systemd-analyze", "--version"}) != platform::kErrorSuccess) {
    return platform::MissingPrerequisite("no systemd-analyze (Debian's systemd package)");
  }
  // The unit it follows (Debian's nftables package), where systemd looks for units.
  std::string search;
  // Prints one folder per line, which the loop below splits; a single folder holding
  // nftables.service is enough.
  ASSERT_EQ(platform::RunLabCommand({"systemd-analyze", "unit-paths"}, &search),
            platform::kErrorSuccess)
      << search;
  std::istringstream folders(search);
  bool nftables = false;
  for (std::string folder; std::getline(folders, folder);) {
    nftables = nftables || fs::exists(fs::path(folder) / "nftables.service");
  }
  if (!nftables) return platform::MissingPrerequisite("no nftables.service (Debian's nftables)");

  platform::TempRoot root;
  // The two roots give different texts, since only the test root adds an Environment line, so both
  // forms are verified.
  for (const platform::SystemPaths& paths : {platform::SystemPaths("/"), root.paths()}) {
    const auto text = BootProtectionUnitText(paths, "/bin/true");
    ASSERT_TRUE(text) << paths.Root();
    // Both passes use the same file, which is truncated each time; the name is kept because
    // systemd takes the unit's type from its suffix.
    const fs::path unit = root.path() / kBootProtectionUnitName;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // systemd-analyze reads the file.
    std::ofstream(unit, std::ios::trunc) << *text;
    std::string said;
    EXPECT_EQ(platform::RunLabCommand({"systemd-analyze", "verify", unit.string()}, &said),
              platform::kErrorSuccess)
        << paths.Root() << ": " << said;
    // A warning need not change the exit status, so the output has to be empty as well.
    EXPECT_EQ(said, "") << paths.Root();
  }
}

TEST(BootProtectionUnit, TakesNoPathAUnitFileWouldReadAsMore) {
  const platform::SystemPaths machine("/");
  // In a unit file a space ends a word, % starts a specifier, a quote opens a quoted string, \x20
  // is unescaped to a space and a newline would begin a second ExecStart. The last path is refused
  // for being relative.
  for (const char* program : {"/opt/Kivo VPN/kivovpn-service", "/opt/%h/kivovpn-service",
                              "/opt/a\"b/kivovpn-service", "/opt/a\\x20/kivovpn-service",
                              "/opt/a\nExecStart=/bin/sh/kivovpn-service", "kivovpn-service"}) {
    EXPECT_FALSE(BootProtectionUnitText(machine, program)) << program;
  }
  // The program path is acceptable here; the space in the root alone is enough for refusal,
  // because the root is written into the unit too.
  EXPECT_FALSE(BootProtectionUnitText(platform::SystemPaths("/tmp/a b"), "/opt/k/kivovpn-service"));
}

TEST(BootProtectionUnit, IsLaidOnlyWhereSystemdRunsAndRemovedAgain) {
  platform::TempRoot root;
  const auto& paths = root.paths();
  const fs::path program = paths.ProgramFiles() / "KivoVPN/kivovpn-service";
  ASSERT_EQ(InstallBootProtectionUnit(paths, program), platform::kErrorSuccess);
  // The call above still reported success: without systemd, installing does nothing and is not an
  // error.
  EXPECT_FALSE(fs::exists(paths.Root() / "etc/systemd")) << "no systemd, no unit";

  // This directory is what makes IsSystemdRunning answer true for the test root.
  fs::create_directories(paths.Root() / "run/systemd/system");
  ASSERT_TRUE(IsSystemdRunning(paths));
  ASSERT_EQ(InstallBootProtectionUnit(paths, program), platform::kErrorSuccess);
  // A second installation leaves one unit and one link.
  ASSERT_EQ(InstallBootProtectionUnit(paths, program), platform::kErrorSuccess);
  const std::string text = ReadText(BootProtectionUnitPath(paths));
  EXPECT_EQ(text, BootProtectionUnitText(paths, program));
  // Under a test root the boot mode is told its root.
  EXPECT_NE(text.find("\nEnvironment=KIVOVPN_ROOT=" + paths.Root().string() +
                      "\nExecStart=" + program.string() + " --kivovpn-boot-protection\n"),
            std::string::npos);
  EXPECT_EQ(fs::status(BootProtectionUnitPath(paths)).permissions(), fs::perms(0644));
  // The target is relative to the wants folder, so ".." leads to etc/systemd/system under
  // whichever root is used; an absolute target would point out of the test root.
  EXPECT_EQ(fs::read_symlink(BootProtectionUnitLink(paths)), "../kivovpn-boot-protection.service");
  EXPECT_EQ(fs::canonical(BootProtectionUnitLink(paths)),
            fs::canonical(BootProtectionUnitPath(paths)));
  const fs::path wants = paths.Root() / "etc/systemd/system/sysinit.target.wants";
  EXPECT_EQ(std::distance(fs::directory_iterator(wants), fs::directory_iterator()), 1);

  EXPECT_EQ(RemoveBootProtectionUnit(paths), platform::kErrorSuccess);
  // symlink_status does not follow the link. A plain exists() would also answer false for a link
  // left dangling after its unit was deleted, and so miss it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(BootProtectionUnitLink(paths))));
  EXPECT_FALSE(fs::exists(BootProtectionUnitPath(paths)));
  // Only the link goes; the wants folder itself stays, as other units may have links there.
  EXPECT_TRUE(fs::is_empty(wants));
  EXPECT_EQ(RemoveBootProtectionUnit(paths), platform::kErrorSuccess) << "nothing left to remove";
}

}  // namespace
}  // namespace kivovpn::host
