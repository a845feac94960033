/*
 * Checks that the first SetProcessMode call wins and that both predicates follow the kept mode,
 * whether the later call asks for more or less privilege. The parent process sets no mode itself,
 * so it can check the initial state and each child starts unset.
 */
#include "windows/runner/service/identity/process_mode.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kivovpn::service {
namespace {

// Each case runs in a child of its own: the mode is process-wide and can be set only once.
TEST(ProcessMode, OnlyTheFirstSettingCounts) {
  struct Case {
    ProcessMode first;
    ProcessMode second;
    bool privileged;
    bool service;
  };
  constexpr Case kCases[] = {
      {ProcessMode::kBroker, ProcessMode::kService, true, false},
      {ProcessMode::kService, ProcessMode::kNotPrivileged, true, true},
      {ProcessMode::kNotPrivileged, ProcessMode::kService, false, false},
  };
  EXPECT_EQ(GetProcessMode(), ProcessMode::kNotPrivileged);
  EXPECT_FALSE(IsPrivilegedProcess());
  EXPECT_FALSE(IsServiceMode());
  for (const Case& c : kCases) {
    // The child answers only through its exit code, 0 when all three getters agree; std::_Exit
    // ends it without running static destructors.
    EXPECT_EXIT(
        {
          SetProcessMode(c.first);
          SetProcessMode(c.second);
          const bool kept = GetProcessMode() == c.first && IsPrivilegedProcess() == c.privileged &&
                            IsServiceMode() == c.service;
          std::_Exit(kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << static_cast<int>(c.first) << " then " << static_cast<int>(c.second);
  }
}

}  // namespace
}  // namespace kivovpn::service
