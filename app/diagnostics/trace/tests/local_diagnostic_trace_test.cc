/*
 * Runs one collection through the coroutine, with a real file and in-memory lines, and compares
 * the whole JSON text.
 */
#include "app/diagnostics/trace/local_diagnostic_trace.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/runtime/testing/loop_turns.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::app {
namespace {

using testing::RequireCoreApplication;
using testing::RunTask;

TEST(LocalDiagnosticTrace, CollectsOnAWorkerAndHandsTheResultToTheLoop) {
  // Awaiting the worker's future relies on Qt's event loop, so the application object must exist
  // first.
  RequireCoreApplication();
  platform::TempRoot root;
  const std::filesystem::path log = root.path() / "diagnostic.log";
  std::ofstream(log) << "2026-12-16T09:30:05.000Z area=update event=started\n";
  // The 09:30:04 line from memory sorts before the file's 09:30:05; "free text" accounts for the
  // one discarded line and the rejected status.
  const Json result = RunTask(LocalDiagnosticTrace::Collect(
      log, {"2026-12-16T09:30:04.000Z area=update event=completed", "free text"}));
  EXPECT_EQ(result.dump(),
            R"({"status":"rejected","truncated":false,"discarded_lines":1,"events":[)"
            R"({"timestamp":"2026-12-16T09:30:04.000Z","area":"update","event":"completed"},)"
            R"({"timestamp":"2026-12-16T09:30:05.000Z","area":"update","event":"started"}]})");
}

}  // namespace
}  // namespace kivovpn::app
