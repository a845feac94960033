#include "app/diagnostics/trace/trace_whitelist.h"

#include "app/runtime/diagnostic_codes.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::app {
namespace {

TEST(TraceWhitelist, IsTheUnionOfTheTracedTablesWithoutOverlap) {
  // The sets hold each value once: a count below the sum of the tables would mean two tables
  // share a word, or one lost some.
  const struct {
    std::string_view key;
    size_t count;
  } kCounts[] = {{"area", 13},  {"event", 152},    {"stage", 217}, {"code", 330},
                 {"family", 3}, {"error_kind", 9}, {"reason", 10}};
  const TraceWhitelist& whitelist = TraceWhitelist::Get();
  ASSERT_EQ(whitelist.identifiers().size(), std::size(kCounts));
  for (size_t i = 0; i < std::size(kCounts); ++i) {
    EXPECT_EQ(whitelist.identifiers()[i].key, kCounts[i].key);
    EXPECT_EQ(whitelist.identifiers()[i].values.size(), kCounts[i].count) << kCounts[i].key;
  }
  // A sample from each table the union is made of.
  const struct {
    std::string_view key;
    std::string_view value;
  } kMembers[] = {
      {"stage", "secure_store_delete"},  // the secure store
      {"stage", "dns_apply"},            // the report's stages
      {"stage", "portable_restart"},     // the update's native stages
      {"stage", "broker_response"},      // the broker's road
      {"stage", "recovery_openvpn_protection_fallback"},
      {"event", "recovery_openvpn_protection_fallback_failed"},
      {"event", "install_launch_completed"},
      {"code", "device_location_locked"},    // a sign-in and location code
      {"code", "runtime_detection_failed"},  // a local runtime code
      {"code", "update_uac_cancelled"},      // an update word
      {"code", "no_update"},
      {"code", "x64"},
      {"reason", "peer_closed"},
  };
  for (const auto& m : kMembers) {
    EXPECT_TRUE(whitelist.FindIdentifier(m.key)->values.contains(m.value)) << m.value;
  }
  for (const std::string& stage : RuntimeStorageStages()) {
    EXPECT_TRUE(whitelist.FindIdentifier("stage")->values.contains(stage)) << stage;
  }
  EXPECT_EQ(whitelist.numbers().size(), 10u);
}

}  // namespace
}  // namespace kivovpn::app
