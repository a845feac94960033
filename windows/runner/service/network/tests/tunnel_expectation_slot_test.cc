/*
 * Checks how a slot takes over the network settings a tunnel is expected to have. Tests publish or
 * clear through free functions that are given the slot, then read the outcome back with Snapshot.
 * Valid input is stored as a whole, while invalid input leaves the slot cleared, and either way
 * the generation goes up.
 */
#include "windows/runner/service/network/tunnel_expectation_slot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivovpn::network {
namespace {

using Texts = std::vector<std::string>;

TEST(TunnelExpectationSlot, PublishesValidInputWithANewGeneration) {
  TunnelExpectationSlot slot;
  PublishTunnelNetworkExpectation(slot, {"10.8.0.2/24"}, {"0.0.0.0/1", "128.0.0.0/1"},
                                  {"10.8.0.1"}, 23, "KivoVPNDNSRoutingV1-7-9", 23, 2);
  const auto first = slot.Snapshot();
  EXPECT_EQ(first.interface_luid, 23u);
  EXPECT_EQ(first.interface_index, 23u);
  EXPECT_EQ(first.addresses, Texts{"10.8.0.2/24"});
  EXPECT_EQ(first.routes, (Texts{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(first.dns_servers, Texts{"10.8.0.1"});
  EXPECT_EQ(first.nrpt_rule_name, "KivoVPNDNSRoutingV1-7-9");
  EXPECT_EQ(first.dns_check_mode, 2u);
  // The first publish into a new slot gives generation 1, and the clear below counts as a change
  // of its own, giving 2.
  EXPECT_EQ(first.generation, 1u);

  ClearTunnelNetworkExpectation(slot);
  const auto cleared = slot.Snapshot();
  EXPECT_EQ(cleared.interface_index, 0u);
  EXPECT_TRUE(cleared.addresses.empty());
  EXPECT_EQ(cleared.generation, 2u);
}

TEST(TunnelExpectationSlot, InvalidInputClearsTheSlot) {
  const std::string long_text(129, 'a');
  struct Case {
    const char* what;
    Texts addresses, routes, dns;
    uint32_t index;
    std::string rule;
    uint64_t luid;
  };
  // Each row breaks a single rule and keeps the rest valid. The counts and the 129-character text
  // lie just one above the limits of 16 addresses, 256 routes, 16 servers and 128 characters.
  const Case cases[] = {
      {"no index", {"10.8.0.2/24"}, {}, {}, 0, "", 23},
      {"no LUID", {"10.8.0.2/24"}, {}, {}, 23, "", 0},
      {"17 addresses", Texts(17, "10.8.0.2/24"), {}, {}, 23, "", 23},
      {"257 routes", {}, Texts(257, "0.0.0.0/1"), {}, 23, "", 23},
      {"17 servers", {}, {}, Texts(17, "10.8.0.1"), 23, "", 23},
      {"empty text", {""}, {}, {}, 23, "", 23},
      {"long text", {}, {long_text}, {}, 23, "", 23},
      {"long rule name", {}, {}, {}, 23, long_text, 23},
  };
  TunnelExpectationSlot slot;
  uint64_t generation = 0;
  for (const auto& c : cases) {
    // Fills the slot first, so that the empty snapshot below must come from the invalid publish
    // and not from an already empty slot.
    PublishTunnelNetworkExpectation(slot, {"10.8.0.2/24"}, {}, {}, 23, "", 23, 0);
    PublishTunnelNetworkExpectation(slot, c.addresses, c.routes, c.dns, c.index, c.rule, c.luid,
                                    1);
    const auto expectation = slot.Snapshot();
    EXPECT_EQ(expectation.interface_index, 0u) << c.what;
    EXPECT_TRUE(expectation.addresses.empty()) << c.what;
    // A round publishes twice, so the generation grows by two: 2 after the first case and 16 after
    // the eighth.
    EXPECT_EQ(expectation.generation, generation += 2) << c.what;
  }
  // The limits themselves are valid.
  PublishTunnelNetworkExpectation(slot, Texts(16, std::string(128, 'a')), Texts(256, "r"),
                                  Texts(16, "s"), 23, std::string(128, 'n'), 23, 1);
  EXPECT_EQ(slot.Snapshot().interface_index, 23u);
}

}  // namespace
}  // namespace kivovpn::network
