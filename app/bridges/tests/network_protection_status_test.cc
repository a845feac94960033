#include "app/bridges/network_protection_status.h"

#include <gtest/gtest.h>

#include <optional>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;

TEST(NetworkProtectionStatus, AcceptsOnlyAConsistentMap) {
  struct Case {
    const char* name;
    TypedValueMap map;
    std::optional<NetworkProtectionStatus> expected;  // active, kill switch, another user's
  };
  const Case cases[] = {
      {"inactive", {{"active", false}, {"killSwitch", false}, {"phase", "inactive"}},
       NetworkProtectionStatus{false, false, false}},
      {"prepared, owner left out",
       {{"active", true}, {"killSwitch", true}, {"phase", "prepared"}},
       NetworkProtectionStatus{true, true, false}},
      {"tunnel of another user",
       {{"active", true}, {"killSwitch", false}, {"phase", "tunnel"}, {"ownedByAnotherUser", true}},
       NetworkProtectionStatus{true, false, true}},
      {"owner null", {{"active", false}, {"killSwitch", true}, {"phase", "inactive"}, {"ownedByAnotherUser", nullptr}},
       NetworkProtectionStatus{false, true, false}},
      {"extra entries ignored",
       {{"active", false}, {"killSwitch", false}, {"phase", "inactive"}, {"since", int64_t{5}}},
       NetworkProtectionStatus{false, false, false}},
      {"active yet inactive", {{"active", true}, {"killSwitch", true}, {"phase", "inactive"}}, std::nullopt},
      {"inactive yet tunnel", {{"active", false}, {"killSwitch", true}, {"phase", "tunnel"}}, std::nullopt},
      {"owner as text",
       {{"active", true}, {"killSwitch", true}, {"phase", "tunnel"}, {"ownedByAnotherUser", "false"}},
       std::nullopt},
      {"unknown phase", {{"active", true}, {"killSwitch", true}, {"phase", "connected"}}, std::nullopt},
      {"phase case", {{"active", false}, {"killSwitch", true}, {"phase", "Inactive"}}, std::nullopt},
      {"no phase", {{"active", false}, {"killSwitch", true}}, std::nullopt},
      {"phase not a text", {{"active", false}, {"killSwitch", true}, {"phase", int32_t{0}}}, std::nullopt},
      {"no kill switch", {{"active", false}, {"phase", "inactive"}}, std::nullopt},
      {"kill switch as number", {{"active", false}, {"killSwitch", int32_t{1}}, {"phase", "inactive"}},
       std::nullopt},
      {"no active", {{"killSwitch", false}, {"phase", "inactive"}}, std::nullopt},
      {"active null", {{"active", nullptr}, {"killSwitch", false}, {"phase", "inactive"}}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const NetworkProtectionStatus status = NetworkProtectionStatus::FromMap(c.map);
      ASSERT_TRUE(c.expected.has_value());
      EXPECT_EQ(status, *c.expected);
    } catch (const FormatError& error) {
      EXPECT_FALSE(c.expected.has_value());
      EXPECT_STREQ(error.what(), "État de protection réseau invalide.");
    }
  }
}

}  // namespace
}  // namespace kivovpn::app
