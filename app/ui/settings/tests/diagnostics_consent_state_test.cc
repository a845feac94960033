// The consent switch's state: which results count, and what a change of account forgets.
#include "app/ui/settings/diagnostics_consent_state.h"

#include <gtest/gtest.h>

namespace kivovpn::app::ui {
namespace {

TEST(DiagnosticsConsentState, AResultCountsForTheNewestChangeOfTheSameAccount) {
  DiagnosticsConsentState state;
  state.observe("ada");
  EXPECT_FALSE(state.changing());
  const qint64 first = state.begin("ada");
  EXPECT_TRUE(state.changing());
  state.finish(first, "ada", false);
  EXPECT_FALSE(state.changing());
  EXPECT_TRUE(state.failed());

  // A newer change clears the failure; the older result that comes late changes nothing.
  const qint64 second = state.begin("ada");
  EXPECT_FALSE(state.failed());
  state.finish(first, "ada", true);
  EXPECT_TRUE(state.changing());
  state.finish(second, "ada", true);
  EXPECT_FALSE(state.changing());
  EXPECT_FALSE(state.failed());
}

TEST(DiagnosticsConsentState, AnotherAccountForgetsTheFailureAndDropsTheLateResult) {
  DiagnosticsConsentState state;
  state.observe("ada");
  state.finish(state.begin("ada"), "ada", false);
  ASSERT_TRUE(state.failed());
  const qint64 pending = state.begin("ada");
  state.observe("grace");
  EXPECT_FALSE(state.changing());
  EXPECT_FALSE(state.failed());
  state.finish(pending, "ada", false);
  EXPECT_FALSE(state.failed());
  state.finish(pending, "grace", false);
  EXPECT_FALSE(state.failed());
  // Signing out and back in as the same account is a change too.
  state.finish(state.begin("grace"), "grace", false);
  state.observe("");
  state.observe("grace");
  EXPECT_FALSE(state.failed());
}

}  // namespace
}  // namespace kivovpn::app::ui
