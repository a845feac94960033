/*
 * Checks how the DNS servers of an NRPT rule are read back: a filter on rule names, a parser for
 * the stored text, and a lookup in a registry kept under a temporary root. Parser and lookup share
 * one distinction: an empty list means the rule is known to hold no servers, an empty optional
 * means the answer is unknown. The fixture writes through hklm_ and reads through
 * ReadNrptRuleServers with the same root_.paths(), so both see one registry. Steps within a
 * fixture test build on what earlier steps stored, so their order matters.
 */
#include "windows/runner/service/network/nrpt_rule_servers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/network/nrpt_policy_keys.h"

namespace kivovpn::network {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using platform::kErrorSuccess;
using platform::RegistryKey;
using platform::RegistryKeyOption;

const std::string kRule = "KivoVPNDNSRoutingV1-4242-133512345678901234";

// Views the characters in place, so the text must outlive the span. Taking size() keeps embedded
// and trailing NULs in the tested bytes.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// n servers 10.0.0.1 .. 10.0.0.n joined with ";".
std::string Servers(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += (i > 1 ? ";" : "") + "10.0.0."s + std::to_string(i);
  return text;
}

TEST(IsProbeableNrptRuleName, TakesOnlyOurRuleNames) {
  struct Case {
    std::string name;
    bool probeable;
  };
  // The fixed prefix is 20 characters, so 108 more digits reach the limit of 128 and 109 go one
  // over.
  const Case kCases[] = {
      {"KivoVPNDNSRoutingV1-", true},  // 20 characters, the shortest
      {"KivoVPNDNSRoutingV1", false},  // 19
      {kRule, true},
      {kRule + "-X0", true},
      {kRule + "-x0", false},  // a lower-case x is not ours
      {"kivovpnDNSRoutingV1-4242-1", false},
      {"KivoVPNDNSRoutingV2-4242-1", false},
      {"KivoVPNDNSRoutingV1-" + std::string(108, '7'), true},   // 128
      {"KivoVPNDNSRoutingV1-" + std::string(109, '7'), false},  // 129
      {"KivoVPNDNSRoutingV1-4242\\..", false},                  // never another key
      {"KivoVPNDNSRoutingV1-4242 1", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsProbeableNrptRuleName(c.name), c.probeable) << c.name;
}

TEST(ParseNrptServerList, ReadsUpToSixteenAsciiAddresses) {
  struct Case {
    const char* what;
    std::string value;
    std::optional<size_t> count;  // empty: unknown
  };
  // Literals with the s suffix keep their NULs; converted from a plain char pointer, a string
  // would stop at the first one.
  const Case kCases[] = {
      {"two families", "10.8.0.1;fd00::53\0"s, 2},
      {"no terminator", "10.8.0.1;fd00::53", 2},
      {"empty", "", 0},
      {"only the terminator", "\0"s, 0},
      {"the text ends at the first NUL", "10.8.0.1\0junk"s, 1},
      {"an empty piece", "10.8.0.1;", std::nullopt},
      {"a name", "10.8.0.1;dns.example", std::nullopt},
      {"a comma", "10.8.0.1,10.8.0.2", std::nullopt},
      {"sixteen", Servers(16), 16},
      {"seventeen", Servers(17), std::nullopt},
      {"not ASCII", "10.8.0.1;\xC3\xA9", std::nullopt},
  };
  for (const auto& c : kCases) {
    const auto servers = ParseNrptServerList(Bytes(c.value));
    // Ends the test on a mismatch, so *c.count below is read only when it holds a number.
    ASSERT_EQ(servers.has_value(), c.count.has_value()) << c.what;
    if (servers) {
      EXPECT_EQ(servers->size(), *c.count) << c.what;
    }
  }
  // The size limit: 2048 bytes with the terminator, counted as the registry adds it.
  const std::string at_limit = "10.8.0.1\0"s + std::string(2038, 'z') + "\0"s;
  // 8 characters of address, a NUL, 2038 filler characters and a NUL make 2048. The filler sits
  // behind the first NUL, where its content is ignored, so only the size decides these checks.
  ASSERT_EQ(at_limit.size(), 2048u);
  EXPECT_TRUE(ParseNrptServerList(Bytes(at_limit)));
  // Without its end NUL the value has 2047 bytes and counts as 2048. The next one has 2048 bytes
  // ending in "z", which count as 2049.
  EXPECT_TRUE(ParseNrptServerList(Bytes(at_limit.substr(0, 2047))));
  EXPECT_FALSE(ParseNrptServerList(Bytes(at_limit.substr(0, 2047) + "z")));
  EXPECT_FALSE(ParseNrptServerList(Bytes(at_limit + "z")));
}

class ReadNrptRuleServersTest : public ::testing::Test {
 protected:
  // Opens the rule's key or creates it, since StoreServers comes here again for a rule that
  // already exists.
  RegistryKey RuleKey(std::string_view base) {
    RegistryKey key;
    EXPECT_EQ(hklm_.CreateKey(std::string(base) + "\\" + kRule, RegistryKeyOption::kNonVolatile,
                              key),
              kErrorSuccess);
    return key;
  }
  void StoreServers(std::string_view base, std::string_view servers,
                    uint32_t type = platform::kRegSz) {
    ASSERT_EQ(RuleKey(base).SetValue(kGenericDnsServersValueName, type, Bytes(servers)),
              kErrorSuccess);
  }
  // Reads the registry anew on each call and keeps 0 servers apart from std::nullopt, the unknown
  // result.
  std::optional<size_t> Count(std::string_view rule = kRule) {
    const auto servers = ReadNrptRuleServers(root_.paths(), rule);
    if (!servers) return std::nullopt;
    return servers->size();
  }

  platform::TempRoot root_;
  platform::RegistryHive hklm_ = platform::RegistryHive::LocalMachine(root_.paths());
};

TEST_F(ReadNrptRuleServersTest, ReadsTheRuleWhereTheWriterPutsIt) {
  EXPECT_EQ(Count(), 0u);  // neither base key
  StoreServers(kNrptLocalKeyPath, "10.8.0.1;10.8.0.2\0"s);
  const auto servers = ReadNrptRuleServers(root_.paths(), kRule);
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[1], ParseAddressOrCidr("10.8.0.2", false));
  // Once the group-policy key exists, rules are read there only.
  RegistryKey policy;
  // The new key is empty, yet it hides the two servers stored under the local key, so the count
  // falls from 2 to 0.
  ASSERT_EQ(hklm_.CreateKey(kNrptGroupPolicyKeyPath, RegistryKeyOption::kNonVolatile, policy),
            kErrorSuccess);
  EXPECT_EQ(Count(), 0u);
  StoreServers(kNrptGroupPolicyKeyPath, "fd00::53");
  EXPECT_EQ(Count(), 1u);
  // A rule without its value is an empty list; another rule's name finds nothing.
  ASSERT_EQ(RuleKey(kNrptGroupPolicyKeyPath).DeleteValue(kGenericDnsServersValueName),
            kErrorSuccess);
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(Count(kRule + "-X1"), 0u);
}

TEST_F(ReadNrptRuleServersTest, WhatCannotBeTrustedOrReadIsUnknown) {
  StoreServers(kNrptLocalKeyPath, "10.8.0.1");
  ASSERT_EQ(Count(), 1u);
  // A name that is not ours is never looked up, even where such a key exists.
  RegistryKey other;
  ASSERT_EQ(hklm_.CreateKey(std::string(kNrptLocalKeyPath) + "\\KivoVPNDNSRoutingV1-x",
                            RegistryKeyOption::kNonVolatile, other),
            kErrorSuccess);
  EXPECT_EQ(Count("KivoVPNDNSRoutingV1-x"), std::nullopt);

  // The text is one that parses; the type alone makes the result unknown.
  StoreServers(kNrptLocalKeyPath, "10.8.0.1\0"s, platform::kRegMultiSz);
  EXPECT_EQ(Count(), std::nullopt);
  StoreServers(kNrptLocalKeyPath, "10.8.0.1;nameserver");
  EXPECT_EQ(Count(), std::nullopt);

  StoreServers(kNrptLocalKeyPath, "10.8.0.1");
  const fs::path base = root_.paths().MachineRegistry() /
                        "SYSTEM/CurrentControlSet/Services/Dnscache/Parameters/DnsPolicyConfig";
  // Registry keys are directories here. With mode 0777 anyone may write to the rule's key, so its
  // servers become unknown; 0755 brings the count back to 1. The same mode on the parent key has
  // the same effect.
  fs::permissions(base / kRule, fs::perms(0777));
  EXPECT_EQ(Count(), std::nullopt);
  fs::permissions(base / kRule, fs::perms(0755));
  ASSERT_EQ(Count(), 1u);
  fs::permissions(base, fs::perms(0777));
  EXPECT_EQ(Count(), std::nullopt);
}

}  // namespace
}  // namespace kivovpn::network
