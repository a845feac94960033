/*
 * Checks the three functions that turn error codes into user texts against shared tables, one row
 * at a time, and prints the row's code when a text differs.
 */
#include "app/core/platform_error_texts.h"

#include <gtest/gtest.h>

#include "app/core/tests/error_text_tables.h"

namespace kivovpn::app {
namespace {

TEST(WireGuardPlatformErrorMessage, EveryRowOfTheTable) {
  for (const auto& row : testing::kWireGuardRows) {
    EXPECT_EQ(WireGuardPlatformErrorMessage(*row.code), row.text) << *row.code;
  }
}

TEST(OpenVpnPlatformErrorMessage, EveryRowOfTheTable) {
  for (const auto& row : testing::kOpenVpnRows) {
    EXPECT_EQ(OpenVpnPlatformErrorMessage(*row.code), row.text) << *row.code;
  }
}

TEST(RuntimeVerificationFailureMessage, EveryRowOfTheTable) {
  for (const auto& row : testing::kRuntimeVerificationRows) {
    // The code is optional in this table, so a row without one is printed as (none).
    EXPECT_EQ(RuntimeVerificationFailureMessage(row.code), row.text) << row.code.value_or("(none)");
  }
}

}  // namespace
}  // namespace kivovpn::app
