/*
 * Pins the fixed vocabularies that traces may use: the diagnostic codes, three further sets of
 * failure codes and the runtime storage stages. Counts and spot checks make an added, lost,
 * doubled or moved entry fail here, so a deliberate change to a list needs its numbers updated as
 * well.
 */
#include "app/runtime/diagnostic_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "app/runtime/trace_line.h"

namespace kivovpn::app {
namespace {

TEST(DiagnosticCodes, KnowsTheDiagnosticCodesAndTheFurtherSetsApart) {
  const auto known = KnownDiagnosticCodes();
  EXPECT_EQ(known.size(), 206u);
  // A set drops duplicates, so an equal size proves the codes distinct.
  EXPECT_EQ(std::set<std::string_view>(known.begin(), known.end()).size(), 206u);
  for (std::string_view code : known) {
    EXPECT_TRUE(IsKnownDiagnosticCode(code)) << code;
    // A code must pass the trace's sanitizer unchanged, or the line would show something other
    // than the code.
    EXPECT_EQ(SanitizeTraceIdentifier(code), code);
  }
  for (std::string_view code :
       {"ui_disconnect_timeout", "ui_disconnect_unexpected", "api_bootstrap_unavailable",
        "wireguard_stop_timeout", "tls_handshake_failed", "storage_io_error"}) {
    EXPECT_TRUE(IsKnownDiagnosticCode(code)) << code;
  }

  size_t further = 0;
  // These codes are accepted as failure codes without counting as diagnostic codes.
  for (const auto set : {AccountSignInCodes(), DeviceLocationCodes(), LocalRuntimeCodes()}) {
    for (std::string_view code : set) {
      ++further;
      EXPECT_FALSE(IsKnownDiagnosticCode(code)) << code;
      EXPECT_TRUE(IsKnownFailureCode(code)) << code;
    }
  }
  EXPECT_EQ(further, 16u);
  // Matching is case-sensitive, as "Network_error" shows.
  for (std::string_view code : {"", "operation_cancelled", "Network_error", "made_up"}) {
    EXPECT_FALSE(IsKnownFailureCode(code)) << code;
  }
}

TEST(DiagnosticCodes, BuildsTheRuntimeStorageStagesInOrder) {
  const std::vector<std::string>& stages = RuntimeStorageStages();
  ASSERT_EQ(stages.size(), 51u);
  EXPECT_EQ(std::set<std::string>(stages.begin(), stages.end()).size(), 51u);
  struct Case {
    size_t index;
    std::string_view stage;
  };
  constexpr Case kCases[] = {
      {0, "wg_storage_program_data_lookup"},  {1, "wg_storage_directory_open"},
      {2, "wg_storage_directory_descriptor"}, {3, "wg_storage_ancestor_open"},
      {10, "wg_storage_ancestor_acl"},        {11, "wg_storage_program_data_open"},
      {19, "wg_storage_kivovpn_open"},        {42, "wg_storage_wireguard_acl"},
      {43, "wg_storage_kivovpn_create"},      {45, "wg_storage_wireguard_create"},
      {46, "wg_storage_config_create"},       {50, "wg_storage_config_replace"},
  };
  // The pairs pin the edges of runs: the ancestor stages open at 3 and end with the acl at 10, and
  // program_data starts at 11.
  for (const Case& c : kCases) EXPECT_EQ(stages[c.index], c.stage) << c.index;
  EXPECT_TRUE(IsRuntimeStorageStage("wg_storage_runtime_security"));
  EXPECT_FALSE(IsRuntimeStorageStage("wg_storage_config_delete"));
}

}  // namespace
}  // namespace kivovpn::app
