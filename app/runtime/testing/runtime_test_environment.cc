// In every test binary that links the runtime's test support: after the last test the suspended
// tasks nobody holds are ended, as the runtime's own end does in the module. A test that drops a
// task still waiting (the loser of a race, a call whose answer never comes) leaves it to this end
// rather than to the leak checker.
#include <gtest/gtest.h>

#include "app/runtime/suspended_tasks.h"

namespace kivovpn::app {
namespace {

class RuntimeTestEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { EndSuspendedTasks(); }
};

// gtest owns the environment.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new RuntimeTestEnvironment);

}  // namespace
}  // namespace kivovpn::app

// What the test support's linker option names, so that this file is linked although nothing
// refers to it.
extern "C" void KivoVpnAppRuntimeTestEnvironment();
extern "C" void KivoVpnAppRuntimeTestEnvironment() {}
