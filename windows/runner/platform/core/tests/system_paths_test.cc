/*
 * Checks that the folders and sockets the programs use are derived from one root, and how that
 * root is chosen from the environment. A root other than slash moves the whole tree, which lets it
 * live in a temporary folder.
 */
#include "windows/runner/platform/core/system_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kivovpn::platform {
namespace {

TEST(SystemPaths, EveryLocationLiesUnderTheRoot) {
  const SystemPaths paths("/tmp/kv.abc/");
  // The trailing slash is dropped, so joined paths hold no double slash.
  EXPECT_EQ(paths.Root(), "/tmp/kv.abc");
  EXPECT_EQ(paths.ProgramFiles(), "/tmp/kv.abc/opt");
  EXPECT_EQ(paths.ProgramData(), "/tmp/kv.abc/var/lib");
  EXPECT_EQ(paths.MachineRegistry(), "/tmp/kv.abc/var/lib/kivovpn/registry");
  EXPECT_EQ(paths.VolatileRegistry(), "/tmp/kv.abc/run/kivovpn/registry");
  EXPECT_EQ(paths.PipeFolder(), "/tmp/kv.abc/run/kivovpn/pipe");
  EXPECT_EQ(paths.TrustAnchors(), "/tmp/kv.abc/etc/kivovpn/trust");
  EXPECT_EQ(paths.LocalAppData(1000), "/tmp/kv.abc/home/1000/.local/share");
  EXPECT_EQ(paths.WireGuardControlFolder(), "/tmp/kv.abc/var/run/wireguard");
  // Where the device program and the machine's tools find the sockets.
  EXPECT_EQ(SystemPaths("/").WireGuardControlFolder(), "/var/run/wireguard");
}

TEST(SystemPaths, EnvironmentChoosesTheRootAndRelativeRootsFallBackToSlash) {
  ::setenv("KIVOVPN_ROOT", "/tmp/kv.env", 1);
  EXPECT_EQ(SystemPaths::FromEnvironment().Root(), "/tmp/kv.env");
  ::setenv("KIVOVPN_ROOT", "relative/dir", 1);
  // A relative root would depend on the current directory; it is ignored, with the same result as
  // the unset variable below.
  EXPECT_TRUE(SystemPaths::FromEnvironment().IsMachineRoot());
  ::unsetenv("KIVOVPN_ROOT");
  EXPECT_TRUE(SystemPaths::FromEnvironment().IsMachineRoot());
  EXPECT_EQ(SystemPaths("/").UserHome(0), "/root");
}

}  // namespace
}  // namespace kivovpn::platform
