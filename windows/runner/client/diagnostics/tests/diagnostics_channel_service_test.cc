// collectSnapshot from a real client program installed as kivovpn_windows beside the real
// kivovpn-service, both signed, in a private machine root: with the service running the broker
// answers; with no runtime the client answers itself, opens no pipe and asks for no elevation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/service/host/tests/signed_install_test.h"

namespace kivovpn::client::diagnostics {
namespace {

using DiagnosticsChannelServiceTest = host::testing::SignedInstallTest;
using host::testing::Contains;

TEST_F(DiagnosticsChannelServiceTest, TheRunningServiceAnswersTheSnapshot) {
  ASSERT_NE(InstallRunning(), 0u);

  const std::vector<std::string> lines = Client("installed");
  // The service's first answer while its own collection starts: a present runtime, pending.
  EXPECT_TRUE(Contains(lines, "reply ok presence=present collection_pending=1"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(Contains(lines, "service_pipe_opens=1")) << ::testing::PrintToString(lines);
}

TEST_F(DiagnosticsChannelServiceTest, WithoutARuntimeTheClientAnswersItselfAndStartsNothing) {
  for (const char* mode : {"installed", "portable"}) {
    const std::vector<std::string> lines = Client(mode);
    EXPECT_TRUE(Contains(lines, "reply ok presence=absent collection_pending=0"))
        << mode << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "service_pipe_opens=0")) << mode;
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("elevated")) << line;
  }
}

}  // namespace
}  // namespace kivovpn::client::diagnostics
