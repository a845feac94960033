/*
 * Tests the names that tie an NRPT rule to the process that made it: a fixed prefix, the process
 * id, its start time and an optional index. Parsing accepts a name only in the exact form the
 * formatter writes, so the two are inverses and a rule's owner can be read from its name alone.
 * CurrentNrptRuleOwner supplies that owner, and only for the running process.
 */
#include "windows/runner/service/network/nrpt_rule_name.h"

#include <gtest/gtest.h>

#include <string>

#include "windows/runner/service/network/nrpt_rule_servers.h"

namespace kivovpn::network {
namespace {

TEST(ParseNrptRuleName, TakesExactlyTheNamesThisSystemWrites) {
  struct Case {
    std::string name;
    bool ours;
    uint32_t pid;
    uint64_t start_time;
    std::optional<uint32_t> index;
  };
  // Each number has one accepted spelling, so leading zeros, signs and spaces are refused. The
  // limits are exact: pid 4294967295 is taken, while 4294967296 would wrap to 0 in 32 bits and is
  // refused. Zero is invalid as a pid or start time but valid as an index, as in X0.
  const Case kCases[] = {
      {"KivoVPNDNSRoutingV1-4242-133512345678901234", true, 4242, 133512345678901234u, {}},
      {"KivoVPNDNSRoutingV1-1-1-X0", true, 1, 1, 0},
      {"KivoVPNDNSRoutingV1-4294967295-18446744073709551615-X4294967295", true, 4294967295u,
       18446744073709551615u, 4294967295u},
      {"KivoVPNDNSRoutingV1-4294967296-1", false, 0, 0, {}},            // pid above 32 bits
      {"KivoVPNDNSRoutingV1-1-18446744073709551616", false, 0, 0, {}},  // time above 64 bits
      {"KivoVPNDNSRoutingV1-1-1-X4294967296", false, 0, 0, {}},
      {"KivoVPNDNSRoutingV1-04242-1", false, 0, 0, {}},  // leading zeros
      {"KivoVPNDNSRoutingV1-4242-01", false, 0, 0, {}},
      {"KivoVPNDNSRoutingV1-4242-1-X01", false, 0, 0, {}},
      {"KivoVPNDNSRoutingV1-0-1", false, 0, 0, {}},  // zero pid or time
      {"KivoVPNDNSRoutingV1-4242-0", false, 0, 0, {}},
      {"KivoVPNDNSRoutingV1-4242-1-Y0", false, 0, 0, {}},  // another letter
      {"KivoVPNDNSRoutingV1-4242-1-X", false, 0, 0, {}},
      {"KivoVPNDNSRoutingV1-4242-1-X1-2", false, 0, 0, {}},
      {"KivoVPNDNSRoutingV1-4242-1-", false, 0, 0, {}},
      {"KivoVPNDNSRoutingV1-4242", false, 0, 0, {}},
      {"KivoVPNDNSRoutingV1--1", false, 0, 0, {}},
      {"kivovpndnsroutingv1-4242-1", false, 0, 0, {}},  // exact case
      {"OtherVPNDNSRoutingV1-4242-1", false, 0, 0, {}},
      {"KivoVPNDNSRoutingV1-+42-1", false, 0, 0, {}},
      {"KivoVPNDNSRoutingV1-42 -1", false, 0, 0, {}},
  };
  for (const auto& c : kCases) {
    const auto parsed = ParseNrptRuleName(c.name);
    ASSERT_EQ(parsed.has_value(), c.ours) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->owner, (platform::ProcessIdentity{c.pid, c.start_time})) << c.name;
    EXPECT_EQ(parsed->index, c.index) << c.name;
    // Writing the parsed parts again must give the same text. A looser parser would fail here,
    // since it would accept names the formatter does not produce.
    EXPECT_EQ(FormatNrptRuleName(parsed->owner, parsed->index), c.name);
    EXPECT_TRUE(IsProbeableNrptRuleName(c.name)) << c.name;
  }
}

TEST(CurrentNrptRuleOwner, IsOnlyTheCurrentProcessWithItsStartTime) {
  const uint32_t self = platform::CurrentProcessId();
  const auto owner = CurrentNrptRuleOwner(self);
  ASSERT_TRUE(owner.has_value());
  uint32_t error = 0;
  // The expected identity is read separately through a process handle. The start time is part of
  // it because a pid alone can be given to another process later.
  EXPECT_EQ(*owner, platform::ProcessRef::Open(self, error)->Identity());
  EXPECT_NE(owner->start_time, 0u);
  // A neighbouring pid is refused whether or not a process with that id exists.
  EXPECT_FALSE(CurrentNrptRuleOwner(self + 1).has_value());
  EXPECT_FALSE(CurrentNrptRuleOwner(0).has_value());
}

}  // namespace
}  // namespace kivovpn::network
