// In every test binary that links the trace test support: before the first test a trace log
// without a file goes behind DiagnosticLog, so a test that records without a log of its own (or a
// fault that traces where no test expected it) never writes into the home of the user running it.
#include <gtest/gtest.h>

#include <memory>

#include "app/runtime/testing/scoped_trace_log.h"

namespace kivovpn::app {
namespace {

class TraceTestEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { log_ = std::make_unique<ScopedTraceLog>(); }
  void TearDown() override { log_.reset(); }

 private:
  std::unique_ptr<ScopedTraceLog> log_;
};

// gtest owns the environment.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TraceTestEnvironment);

}  // namespace
}  // namespace kivovpn::app

// What the test support's linker option names, so that this file is linked although nothing
// refers to it.
extern "C" void KivoVpnAppTraceTestEnvironment();
extern "C" void KivoVpnAppTraceTestEnvironment() {}
