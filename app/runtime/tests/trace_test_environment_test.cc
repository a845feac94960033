#include <gtest/gtest.h>

#include <optional>

#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app {
namespace {

// Linked into every app test binary that may trace: what any of its tests records stays in
// memory instead of reaching the diagnostic.log of the user who runs the tests.
TEST(TraceTestEnvironment, KeepsTheTestsTracesOutOfTheUsersFolder) {
  EXPECT_EQ(DiagnosticLog::FilePath(), std::nullopt);
  DiagnosticLog::Record("test", "environment");
  ASSERT_FALSE(DiagnosticLog::RecentLines().empty());
  EXPECT_NE(DiagnosticLog::RecentLines().back().find("area=test event=environment"),
            std::string::npos);
}

}  // namespace
}  // namespace kivovpn::app
