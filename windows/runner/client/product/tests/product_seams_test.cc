#include "windows/runner/client/product/product_seams.h"

#include <gtest/gtest.h>

#include "windows/runner/platform/core/fakes/os_info_fake.h"

namespace kivovpn::client {
namespace {

// The gate asks only that the system describe itself; the release it then counts as meets the
// bootstrap's minimum.
TEST(SystemMeetsBootstrapMinimum, NeedsAKernelThatAnswers) {
  const platform::OsDescription kDebian{"Debian GNU/Linux", "12", "6.1.0-18-amd64", "x86_64"};
  platform::FakeOsInfo answers(kDebian);
  EXPECT_TRUE(SystemMeetsBootstrapMinimum(answers));

  platform::FakeOsInfo without_os_release({"", "", "6.1.0-18-amd64", "x86_64"});
  EXPECT_TRUE(SystemMeetsBootstrapMinimum(without_os_release));

  platform::FakeOsInfo no_build({"Debian GNU/Linux", "12", "", "x86_64"});
  EXPECT_FALSE(SystemMeetsBootstrapMinimum(no_build));

  platform::FakeOsInfo fails(kDebian);
  fails.SetFails(true);
  EXPECT_FALSE(SystemMeetsBootstrapMinimum(fails));
}

}  // namespace
}  // namespace kivovpn::client
