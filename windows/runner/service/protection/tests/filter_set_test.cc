#include "windows/runner/service/protection/filter_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "windows/runner/service/protection/filtering_policy.h"

namespace kivovpn::protection {
namespace {

TEST(DescribePersistentFilters, HasTheCountsOfEachSettingsCombination) {
  struct Case {
    NetworkProtectionSettings settings;
    size_t total;
    size_t boot_time;
  };
  constexpr Case kCases[] = {
      // The kill switch covers DNS and WebRTC, and adds four forward blocks, two boot-time.
      {{true, true, true}, 28, 6},   {{true, false, false}, 28, 6}, {{false, true, true}, 24, 0},
      {{false, true, false}, 22, 0}, {{false, false, true}, 20, 0}, {{false, false, false}, 18, 0},
  };
  for (const auto& c : kCases) {
    const auto set = DescribePersistentFilters(c.settings);
    EXPECT_EQ(set.size(), c.total);
    EXPECT_EQ(std::count_if(set.begin(), set.end(), [](auto& f) { return f.boot_time; }),
              static_cast<long>(c.boot_time));
    // The owner marker is the IPv4 DHCP permit on the connect layer.
    EXPECT_EQ(set.front().layer, FilterLayer::kConnectV4);
    EXPECT_EQ(set.front().name, "KivoVPN — configuration DHCP IPv4");
  }
}

TEST(DescribePersistentFilters, KeepsTheOrderOfTheKillSwitchAndDnsBlocks) {
  const auto set = DescribePersistentFilters({false, true, true});
  std::vector<std::string> tail;
  for (size_t i = 16; i < set.size(); ++i) tail.emplace_back(set[i].name);
  const std::vector<std::string> expected = {
      "KivoVPN — protection DNS",
      "KivoVPN — protection DNS",
      "KivoVPN — protection WebRTC UDP IPv4",
      "KivoVPN — protection DNS",
      "KivoVPN — protection DNS",
      "KivoVPN — protection WebRTC UDP IPv4",
      "KivoVPN — protection IPv6 obligatoire",
      "KivoVPN — protection IPv6 obligatoire",
  };
  EXPECT_EQ(tail, expected);
  EXPECT_EQ(set[12].name, "KivoVPN — moteur VPN");
  EXPECT_EQ(set[5].name, "KivoVPN — découverte des voisins IPv6");
}

TEST(ToFilterRule, MapsProgramsOntoMarksOwnersAndInterfaces) {
  const platform::ProgramGroupMatch group{"unified/kivovpn/client", 2};
  const FilterTargets targets{group, "wg7"};
  const auto prepared = DescribeDynamicFilters(FilteringMode::kPrepared, {});
  ASSERT_EQ(prepared.size(), 4u);
  EXPECT_EQ(prepared[0].name, "KivoVPN — préparation de l’application");
  const auto client = ToFilterRule(prepared[0], targets);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->table, platform::FilterTable::kProcess);
  EXPECT_EQ(client->match.socket_group, group);
  std::string text;
  std::string reason;
  ASSERT_EQ(platform::RenderFilterRule(*client, text, reason), 0u) << reason;
  EXPECT_TRUE(text.starts_with(
      "meta nfproto ipv4 socket cgroupv2 level 2 \"unified/kivovpn/client\" meta mark set"))
      << text;
  // No verified client in a group: no client permit at all, never one for some default owner.
  EXPECT_FALSE(ToFilterRule(prepared[0], {std::nullopt, "wg7"}));
  // Replies reach the client by the connection's mark: no receive-layer rule exists.
  EXPECT_FALSE(ToFilterRule(prepared[2], targets));
  const auto tunnel = DescribeDynamicFilters(FilteringMode::kTunnel, {});
  const auto inbound = ToFilterRule(tunnel[3], targets);
  ASSERT_TRUE(inbound);
  EXPECT_EQ(inbound->direction, platform::FilterDirection::kInbound);
  EXPECT_EQ(inbound->match.interface_name, "wg7");
  EXPECT_EQ(tunnel[3].name, "KivoVPN — interface VPN");
  // What a guest behind the machine sends leaves only through the tunnel, which only the kill
  // switch asks for; the client's permit is for its own sockets, which forward nothing.
  ASSERT_EQ(tunnel.size(), 6u);
  for (size_t i : {4u, 5u}) {
    const auto forward = ToFilterRule(tunnel[i], targets);
    ASSERT_TRUE(forward);
    EXPECT_EQ(forward->direction, platform::FilterDirection::kForward);
    EXPECT_EQ(forward->table, platform::FilterTable::kProcess);
    EXPECT_EQ(forward->match.interface_name, "wg7");
    ASSERT_EQ(platform::RenderFilterRule(*forward, text, reason), 0u) << reason;
    EXPECT_NE(text.find("oifname \"wg7\" meta mark set"), std::string::npos) << text;
  }
  EXPECT_EQ(DescribeDynamicFilters(FilteringMode::kTunnel, {false, true, true}).size(), 4u);
  // Every persistent rule renders; boot-time filters have no rule.
  for (const auto& filter : DescribePersistentFilters({true, true, true})) {
    const auto rule = ToFilterRule(filter, {});
    EXPECT_EQ(rule.has_value(), !filter.boot_time) << filter.name;
    if (!rule) continue;
    std::string text;
    std::string reason;
    EXPECT_EQ(platform::RenderFilterRule(*rule, text, reason), 0u) << filter.name << reason;
  }
}

TEST(DescribePersistentFilters, ForwardsTheOutboundBlocksOnlyWithTheKillSwitch) {
  const auto set = DescribePersistentFilters({true, true, true});
  std::vector<std::pair<std::string, bool>> forward;
  for (const auto& filter : set) {
    const auto rule = filter.boot_time ? ToBootFilterRule(filter) : ToFilterRule(filter, {});
    ASSERT_TRUE(rule) << filter.name;
    if (rule->direction != platform::FilterDirection::kForward) continue;
    EXPECT_FALSE(rule->match.packet_mark_bits) << filter.name;
    forward.emplace_back(filter.name, filter.permit);
  }
  // No permit: DHCP and neighbour discovery are never forwarded, and a copy of their permits
  // would let a guest reach any host on their ports.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"KivoVPN — protection au démarrage", false},
      {"KivoVPN — protection au démarrage", false},
      {"KivoVPN — kill switch IPv4", false},
      {"KivoVPN — protection IPv6 obligatoire", false},
  };
  EXPECT_EQ(forward, expected);
  for (const auto& filter : DescribePersistentFilters({false, true, true})) {
    const auto rule = ToFilterRule(filter, {});
    ASSERT_TRUE(rule);
    EXPECT_NE(rule->direction, platform::FilterDirection::kForward) << filter.name;
  }
}

}  // namespace
}  // namespace kivovpn::protection
