/*
 * Checks how stored NRPT rules become the resolver file of a private machine root. Each step
 * changes the rules in that root's registry, calls ApplyDnsPolicy and reads etc/resolv.conf back.
 * Catch-all rules supply the servers; with none in effect, the file must equal the text that SetUp
 * wrote. The log line and the returned failure are checked as well, since an apply reports through
 * both.
 */
#include "windows/runner/service/network/dns_policy_apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/network/nrpt_policy_keys.h"
#include "windows/runner/service/network/nrpt_rule_create.h"
#include "windows/runner/service/network/nrpt_rule_removal.h"
#include "windows/runner/service/network/nrpt_rule_writer.h"

namespace kivovpn::network {
namespace {

using namespace std::string_literals;
using platform::kErrorSuccess;

TEST(IsNrptCatchAllNameSpace, IsTheSingleDotEntryOnly) {
  struct Case {
    std::string bytes;
    bool catch_all;
  };
  // The value is raw bytes with its NUL terminators. A dot with one or two NULs passes, while a
  // dot without a terminator, an empty value, and a dot that comes second, after ".lan" or after
  // an empty entry, do not. The s suffix keeps the embedded NULs.
  const Case kCases[] = {
      {".\0\0"s, true},        {".\0"s, true}, {".corp.example\0\0\0\0\0"s, false},
      {".lan\0.\0\0"s, false}, {"."s, false},  {""s, false},
      {"\0.\0\0"s, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(
        IsNrptCatchAllNameSpace({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()}),
        c.catch_all);
  }
}

class DnsPolicyApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() / "etc");
    // The unnamed stream is destroyed at the end of the statement, which flushes the text to disk
    // before the test body reads it.
    std::ofstream(File(), std::ios::binary) << kOriginal;
  }
  std::filesystem::path File() const { return root_.path() / "etc/resolv.conf"; }
  std::string Resolver() const {
    std::ifstream in(File(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // ApplyDnsPolicy returns an optional failure, so EXPECT_FALSE means it succeeded. Each call uses
  // a fresh log, so the returned text belongs to this apply alone.
  std::string Apply() {
    std::ostringstream log;
    EXPECT_FALSE(ApplyDnsPolicy(root_.paths(), log));
    return log.str();
  }
  // A failed ASSERT_FALSE leaves only this helper; the calling test carries on.
  void Write(const std::string& name, const std::vector<uint8_t>& name_space,
             const std::string& servers) {
    ASSERT_FALSE(
        WriteNrptRule(root_.paths(), name, name_space, servers, NrptDnssec::kNotRequested));
  }

  const std::string kOriginal = "search lan\nnameserver 192.0.2.1\n";
  platform::TempRoot root_;
};

TEST_F(DnsPolicyApplyTest, TheCatchAllRulesServersRunTheResolverUntilTheRuleGoes) {
  // Split and exclude rules leave the resolver alone: one resolver file cannot route by domain.
  Write("KivoVPNDNSRoutingV1-1-1", NrptSplitNameSpace(std::vector<std::string>{".corp"}),
        "10.9.0.1");
  Write("KivoVPNDNSRoutingV1-1-1-X0", NrptExcludeNameSpace("corp.example"), "192.0.2.53");
  EXPECT_EQ(Apply(), "DNS::ActionApply: successful\n");
  EXPECT_EQ(Resolver(), kOriginal);

  std::ostringstream log;
  const NrptCreateRequest request{
      platform::CurrentProcessId(), {}, {"10.8.0.1", "fd00::53"}, {}, {}};
  ASSERT_FALSE(CreateNrptRules(root_.paths(), {}, request, log));
  // Another product's catch-all rule counts too (rules are taken in name order).
  Write("OtherProductCatchAll", NrptCatchAllNameSpace(), "10.8.0.2;10.8.0.1");
  EXPECT_EQ(Apply(), "DNS::ActionApply: successful\n");
  const std::string applied = Resolver();
  EXPECT_NE(applied.find("\nnameserver 10.8.0.1\nnameserver fd00::53\nnameserver 10.8.0.2\n"),
            std::string::npos)
      << applied;

  // The group-policy key takes precedence and is reported.
  platform::RegistryKey policy;
  ASSERT_EQ(
      platform::RegistryHive::LocalMachine(root_.paths())
          .CreateKey(kNrptGroupPolicyKeyPath, platform::RegistryKeyOption::kNonVolatile, policy),
      kErrorSuccess);
  // The policy key exists but holds no rules, and that is enough to hide both local catch-all
  // rules. They stay stored, so deleting the key brings the same file back on the next apply.
  EXPECT_EQ(Apply(), "DNS::ActionApply: successful [gpol successful]\n");
  EXPECT_EQ(Resolver(), kOriginal);
  ASSERT_EQ(platform::RegistryHive::LocalMachine(root_.paths()).DeleteKey(kNrptGroupPolicyKeyPath),
            kErrorSuccess);
  EXPECT_EQ(Apply(), "DNS::ActionApply: successful\n");
  EXPECT_EQ(Resolver(), applied);

  // Teardown: with our rule gone the other product's servers stay; with no catch-all rule left the
  // original comes back byte for byte.
  ASSERT_FALSE(DeleteOwnedNrptRules(root_.paths(), platform::CurrentProcessId()));
  EXPECT_EQ(Apply(), "DNS::ActionApply: successful\n");
  EXPECT_NE(Resolver().find("\nnameserver 10.8.0.2\nnameserver 10.8.0.1\n"), std::string::npos);
  EXPECT_EQ(Resolver().find("fd00::53"), std::string::npos);
  // Writing under the same name turns the last catch-all rule into a split rule, so no rule
  // supplies servers any more.
  Write("OtherProductCatchAll", NrptSplitNameSpace(std::vector<std::string>{".x.example"}),
        "10.8.0.2");
  EXPECT_EQ(Apply(), "DNS::ActionApply: successful\n");
  EXPECT_EQ(Resolver(), kOriginal);
}

TEST_F(DnsPolicyApplyTest, AResolverFileThatCannotBeReplacedFailsTheApply) {
  Write("KivoVPNDNSRoutingV1-2-2", NrptCatchAllNameSpace(), "10.8.0.1");
  std::filesystem::remove(File());
  // A directory now stands where the resolver file belongs, so the servers of the rule above
  // cannot be written there.
  std::filesystem::create_directories(File());
  std::ostringstream log;
  const auto failure = ApplyDnsPolicy(root_.paths(), log);
  // This must be fatal, because the next lines dereference the optional.
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, kDnsNotifyFailureKind);
  EXPECT_EQ(failure->code, platform::kErrorAccessDenied);
  EXPECT_EQ(log.str(), "DNS::ActionApply: failed\n");
}

}  // namespace
}  // namespace kivovpn::network
