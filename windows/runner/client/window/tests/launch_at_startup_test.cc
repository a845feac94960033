/*
 * Exercises the sign-in entry from its command line to the file on disk. StartupCommandLine quotes
 * a program path, LaunchAtStartup writes or removes KivoVPN.desktop with that command in a given
 * folder, and IsEnabled holds only while the entry carries the same command. The entries are made
 * under temporary folders, so the user's own autostart folder stays untouched.
 */
#include "windows/runner/client/window/launch_at_startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool Launches(std::string_view entry, std::string_view exec) {
  return DesktopEntryLaunches(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(entry.data()), entry.size()), exec);
}

TEST(StartupCommandLine, QuotesThePathSoNoCharacterChangesTheCommand) {
  struct Case {
    const char* path;
    std::string_view expected;
  };
  // Two escapings stack up: the quoted argument puts a backslash before a quote, dollar, backtick
  // or backslash, and the entry's string value then doubles each backslash. So one quote becomes
  // two backslashes and a quote, and one backslash becomes four. A percent sign is doubled because
  // Exec reads %f as a field code. A path with a newline gives no command at all.
  const Case cases[] = {
      {"/opt/kivovpn/kivovpn_windows", R"("/opt/kivovpn/kivovpn_windows" --minimized)"},
      {"/home/a b/kivovpn_windows", R"("/home/a b/kivovpn_windows" --minimized)"},
      {"/x/\"$(rm)`;%f/k", R"("/x/\\"\\$(rm)\\`;%%f/k" --minimized)"},
      {"/x/back\\slash", R"("/x/back\\\\slash" --minimized)"},
      {"/x/new\nline", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StartupCommandLine(fs::path(c.path)), c.expected) << c.path;
  EXPECT_EQ(StartupCommandLine(std::nullopt), "");
}

TEST(LaunchAtStartup, EnablesDisablesAndTellsAMovedProgramApart) {
  platform::TempRoot root;
  const fs::path folder = root.path() / "config/autostart";
  const LaunchAtStartup here(folder, StartupCommandLine(fs::path("/opt/k/kivovpn_windows")));
  const LaunchAtStartup moved(folder, StartupCommandLine(fs::path("/home/u/k/kivovpn_windows")));

  struct Step {
    const LaunchAtStartup* who;
    bool enable;
    bool here_enabled;
    bool moved_enabled;
  };
  // All steps work on the same file, so each row starts from what the one before left. The fourth
  // takes the entry back from the moved copy, and the fifth shows that disabling removes the entry
  // even when it holds another copy's command.
  const Step steps[] = {
      {&here, false, false, false},  // disabling without an entry succeeds
      {&here, true, true, false},    // another folder's copy reads it as not enabled
      {&moved, true, false, true},
      {&here, true, true, false},
      {&moved, false, false, false},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(s.who->Set(s.enable));
    EXPECT_EQ(here.IsEnabled(), s.here_enabled);
    EXPECT_EQ(moved.IsEnabled(), s.moved_enabled);
  }
  ASSERT_TRUE(here.Set(true));
  EXPECT_EQ(ReadFile(folder / "KivoVPN.desktop"),
            "[Desktop Entry]\nType=Application\nName=KivoVPN\n"
            "Exec=\"/opt/k/kivovpn_windows\" --minimized\nTerminal=false\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // Without a command line nothing is written; a folder that cannot be made fails.
  EXPECT_FALSE(LaunchAtStartup(folder, "").Set(true));
  // A regular file in the parent's place blocks making the folder even for root, whom permissions
  // would not stop.
  std::ofstream(root.path() / "file") << "x";
  EXPECT_FALSE(LaunchAtStartup(root.path() / "file/autostart", "\"/k\" --minimized").Set(true));
}

// The entry goes through the platform's file replacement: written whole and owner-only under a
// temporary name, so a failure at any step leaves the earlier entry and no stray file.
TEST(LaunchAtStartup, AFailedWriteLeavesTheEarlierEntryAndNoTemporaryFile) {
  platform::TempRoot root;
  const fs::path folder = root.path() / "config/autostart";
  const std::string here = StartupCommandLine(fs::path("/opt/k/kivovpn_windows"));
  const std::string moved = StartupCommandLine(fs::path("/home/u/k/kivovpn_windows"));
  ASSERT_TRUE(LaunchAtStartup(folder, here).Set(true));
  EXPECT_EQ(fs::status(folder / "KivoVPN.desktop").permissions(), fs::perms(0600));
  const std::string written = ReadFile(folder / "KivoVPN.desktop");

  for (const platform::FileOperation failing :
       {platform::FileOperation::kReplace, platform::FileOperation::kRemove}) {
    // The callback denies just the operation under test: kReplace is met by enabling and kRemove
    // by disabling, hence the comparison passed to Set. The object carries the moved path, so a
    // write that got through would change the bytes compared below.
    const LaunchAtStartup faulty(
        folder, moved,
        platform::FileReplace([failing](platform::FileOperation operation, const fs::path&) {
          return operation == failing ? platform::kErrorAccessDenied : platform::kErrorSuccess;
        }));
    EXPECT_FALSE(faulty.Set(failing == platform::FileOperation::kReplace));
    EXPECT_EQ(ReadFile(folder / "KivoVPN.desktop"), written);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
  EXPECT_TRUE(LaunchAtStartup(folder, here).IsEnabled());
}

// Whatever else sits at the entry's name is neither waited on nor read.
TEST(LaunchAtStartup, AnEntryThatIsNoFileIsNotEnabled) {
  platform::TempRoot root;
  const fs::path folder = root.path() / "autostart";
  const std::string exec = StartupCommandLine(fs::path("/opt/k/kivovpn_windows"));
  fs::create_directories(folder);
  // Opening a FIFO for reading blocks until a writer comes, so a plain open in IsEnabled would
  // hang here rather than fail.
  ASSERT_EQ(::mkfifo((folder / "KivoVPN.desktop").c_str(), 0600), 0);
  EXPECT_FALSE(LaunchAtStartup(folder, exec).IsEnabled());
  // Enabling puts a file in its place.
  ASSERT_TRUE(LaunchAtStartup(folder, exec).Set(true));
  EXPECT_TRUE(fs::is_regular_file(folder / "KivoVPN.desktop"));
  EXPECT_TRUE(LaunchAtStartup(folder, exec).IsEnabled());
}

// Spaces around the equals sign are dropped, but a trailing space belongs to the value and breaks
// the match. An Exec in another group does not count, Hidden=true switches the entry off, and a
// matching second Exec does not rescue a first that differs.
TEST(LaunchAtStartup, ReadsOnlyTheEntryGroupsOwnUnhiddenExec) {
  const std::string_view exec = R"("/k" --minimized)";
  EXPECT_TRUE(Launches("[Desktop Entry]\nExec = \"/k\" --minimized\n", exec));
  EXPECT_FALSE(Launches("[Desktop Entry]\nExec=\"/k\" --minimized \n", exec));
  EXPECT_FALSE(Launches("[Other]\nExec=\"/k\" --minimized\n", exec));
  EXPECT_FALSE(Launches("[Desktop Entry]\nExec=\"/k\" --minimized\nHidden=true\n", exec));
  EXPECT_FALSE(Launches("[Desktop Entry]\nExec=\"/j\"\nExec=\"/k\" --minimized\n", exec));
  EXPECT_FALSE(Launches("", exec));
}

TEST(LaunchAtStartup, FolderFollowsTheUsersConfigurationHome) {
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  // Copied, because the setenv calls below may invalidate the pointer getenv returned; afterwards
  // the pointer only tells set from unset.
  const std::string saved = saved_config ? saved_config : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(UserAutostartFolder(), fs::path("/cfg/autostart"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  // A relative XDG_CONFIG_HOME is ignored in favour of .config under HOME, since the XDG rules
  // accept absolute paths only.
  EXPECT_EQ(UserAutostartFolder(), fs::path("/home/u/.config/autostart"));
  if (saved_config) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace kivovpn::client
