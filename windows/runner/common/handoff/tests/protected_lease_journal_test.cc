#include "windows/runner/common/handoff/protected_lease_journal.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "windows/runner/common/handoff/tests/lease_test_support.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn_handoff {
namespace {

namespace platform = kivovpn::platform;

TEST(ProtectedLeaseJournal, CheckProcessTellsTheSameRunningProcess) {
  auto running = testing::StartIdleChild();
  auto ended = testing::StartIdleChild();
  ASSERT_TRUE(running && ended);
  const ProcessIdentity alive = testing::IdentityOf(running->Pid());
  const ProcessIdentity gone = testing::IdentityOf(ended->Pid());
  ASSERT_NE(alive.creation_time, 0u);
  ended->Kill();
  ended->Join();

  struct Case {
    const char* name;
    ProcessIdentity identity;
    ProcessCheck answer;
    uint32_t code;
  };
  const Case cases[] = {
      {"running", alive, ProcessCheck::kRunning, platform::kErrorSuccess},
      {"ended", gone, ProcessCheck::kEnded, platform::kErrorSuccess},
      {"other creation time",
       {alive.process_id, alive.session_id, alive.creation_time + 1},
       ProcessCheck::kEnded,
       platform::kErrorSuccess},
      {"other session",
       {alive.process_id, alive.session_id + 1, alive.creation_time},
       ProcessCheck::kEnded,
       platform::kErrorSuccess},
      {"pid 0",
       {0, alive.session_id, alive.creation_time},
       ProcessCheck::kError,
       platform::kErrorInvalidData},
      {"creation time 0",
       {alive.process_id, alive.session_id, 0},
       ProcessCheck::kError,
       platform::kErrorInvalidData},
  };
  for (const Case& c : cases) {
    uint32_t code = 12345;
    EXPECT_EQ(ProtectedLeaseJournal::CheckProcess(c.identity, &code), c.answer) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
}

}  // namespace
}  // namespace kivovpn_handoff
