/*
 * Checks what a process learns about itself: the native machine, its own executable's path, paths
 * beside it and whether it is elevated. Tests that change process-wide state do it in an
 * EXPECT_EXIT child, so the test process keeps its own personality and user. In those children
 * exit code 0 is the expected answer, 1 the wrong one and 2 a set-up call that failed.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/personality.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "windows/runner/platform/core/machine.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

TEST(MachineProbe, NativeOnlyUntilTheProcessSeesAnotherMachine) {
  EXPECT_TRUE(SystemMachineProbe().IsNativeX64());
  // Under a 32-bit personality the kernel presents an i686 machine, as a 32-bit host would.
  EXPECT_EXIT(
      {
        if (::personality(PER_LINUX32) == -1) std::_Exit(2);
        std::_Exit(SystemMachineProbe().IsNativeX64() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ModulePath, NamesTheRunningExecutable) {
  const std::optional<fs::path> own = TryGetModulePath();
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->is_absolute());
  // Compared as files, not as text, since the invocation name may be relative or pass through a
  // link. A relative name resolves against the current directory, so no earlier test may change
  // it.
  EXPECT_TRUE(fs::equivalent(*own, program_invocation_name)) << *own;
}

// The buffer rule: a target that fills the whole buffer may be cut short and is refused.
TEST(ModulePath, LinkTargetsThatFillTheBufferAreRefused) {
  TempRoot root;
  const std::string target = "/" + std::string(99, 'a');  // 100 characters
  const fs::path link = root.path() / "link";
  fs::create_symlink(target, link);
  // With 101 bytes one stays spare, which proves the 100 characters are whole; with 100 bytes a
  // full buffer looks the same as a cut one.
  EXPECT_EQ(ReadLinkTarget(link, 101), fs::path(target));
  EXPECT_EQ(ReadLinkTarget(link, 100), std::nullopt);
  EXPECT_EQ(ReadLinkTarget(link, 0), std::nullopt);
  EXPECT_EQ(ReadLinkTarget(root.path() / "missing", 101), std::nullopt);
  std::ofstream(root.path() / "regular") << "x";
  EXPECT_EQ(ReadLinkTarget(root.path() / "regular", 101), std::nullopt);
}

TEST(SiblingPath, StaysInTheProgramFolder) {
  const std::optional<fs::path> own = TryGetModulePath();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(SiblingPath("kivovpn-runtime"), own->parent_path() / "kivovpn-runtime");
  EXPECT_EQ(SiblingPath("runtime.manifest.json"), own->parent_path() / "runtime.manifest.json");
  // The last name needs its explicit length 3: built from the literal alone, the view would end at
  // the NUL and be the plain name "a".
  for (const std::string_view bad : {std::string_view(""), std::string_view("."),
                                     std::string_view(".."), std::string_view("/etc/passwd"),
                                     std::string_view("data/app.so"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(SiblingPath(bad), std::nullopt) << bad;
  }
}

// Elevation follows the effective user, not the real one.
TEST(IsProcessElevated, FollowsTheEffectiveUser) {
  if (::geteuid() != 0) return MissingPrerequisite("needs root");
  EXPECT_TRUE(IsProcessElevated());
  // seteuid leaves the real user as root, so a check of the real user would still say elevated and
  // exit with 1.
  EXPECT_EXIT(
      {
        if (::seteuid(65534) != 0) std::_Exit(2);
        std::_Exit(IsProcessElevated() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kivovpn::platform
