/*
 * Tests the two ways NRPT rules are removed. DeleteOwnedNrptRules is the teardown of the running
 * process, and CleanupStaleDnsPolicy removes what processes that are gone have left. Both work
 * from the owner written in each rule's name, look in the group policy key and the local key, and
 * leave names that do not parse. Registry and resolver file live under a temporary root, and a
 * child process that is really killed provides the stale state.
 */
#include "windows/runner/service/network/nrpt_rule_removal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/network/dns_policy_apply.h"
#include "windows/runner/service/network/dns_policy_cleanup.h"
#include "windows/runner/service/network/nrpt_policy_keys.h"
#include "windows/runner/service/network/nrpt_rule_create.h"
#include "windows/runner/service/network/nrpt_rule_name.h"
#include "windows/runner/service/network/nrpt_rule_writer.h"

namespace kivovpn::network {
namespace {

using platform::kErrorSuccess;
using platform::ProcessIdentity;

class NrptRuleRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override { self_ = CurrentNrptRuleOwner(platform::CurrentProcessId()).value(); }

  // Makes a rule key holding nothing but a version, enough for tests that decide by name. A failed
  // assert in here returns from this helper only, not from the calling test.
  void Plant(std::string_view base_path, const std::string& name) {
    platform::RegistryKey rule;
    ASSERT_EQ(hklm_.CreateKey(std::string(base_path) + "\\" + name,
                              platform::RegistryKeyOption::kNonVolatile, rule),
              kErrorSuccess);
    // A registry DWORD is stored with its low byte first, so these four bytes are the number 2.
    const uint8_t version[] = {2, 0, 0, 0};
    ASSERT_EQ(rule.SetValue(kNrptVersionValueName, platform::kRegDword, version), kErrorSuccess);
  }

  std::set<std::string> Names(std::string_view base_path) const {
    platform::RegistryKey base;
    std::vector<std::string> names;
    // A base key that cannot be opened gives an empty set, the same as one without rules. The set
    // also makes the comparisons independent of the order of enumeration.
    if (hklm_.OpenKey(base_path, base) == kErrorSuccess) base.EnumerateSubkeys(names);
    return {names.begin(), names.end()};
  }

  std::string ResolverFile() const {
    std::ifstream in(root_.path() / "etc/resolv.conf", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  platform::TempRoot root_;
  // Built from root_, so it has to be declared after it.
  platform::RegistryHive hklm_ = platform::RegistryHive::LocalMachine(root_.paths());
  ProcessIdentity self_;
};

TEST_F(NrptRuleRemovalTest, TeardownRemovesOnlyThisProcessesRulesFromBothKeys) {
  // Same pid but another start time: this stands for a different process that was given the same
  // id, so its rules are not ours.
  const ProcessIdentity reused{self_.pid, self_.start_time + 1};
  // Four reasons to leave a rule alone: another start time, another pid, a name of someone else,
  // and our prefix with a pid that has a leading zero and no start time.
  const std::string kOthers[] = {FormatNrptRuleName(reused, std::nullopt),
                                 FormatNrptRuleName({self_.pid + 1, self_.start_time}, 0),
                                 "OtherProductRule",
                                 "KivoVPNDNSRoutingV1-0" + std::to_string(self_.pid)};
  for (const auto base : {kNrptGroupPolicyKeyPath, kNrptLocalKeyPath}) {
    Plant(base, FormatNrptRuleName(self_, std::nullopt));
    Plant(base, FormatNrptRuleName(self_, 0));
    Plant(base, FormatNrptRuleName(self_, 1));
    for (const auto& other : kOthers) Plant(base, other);
  }
  ASSERT_FALSE(DeleteOwnedNrptRules(root_.paths(), self_.pid));
  const std::set<std::string> left(std::begin(kOthers), std::end(kOthers));
  EXPECT_EQ(Names(kNrptGroupPolicyKeyPath), left);
  EXPECT_EQ(Names(kNrptLocalKeyPath), left);
  // Nothing of ours left, or no base key at all: still success.
  ASSERT_FALSE(DeleteOwnedNrptRules(root_.paths(), self_.pid));
  platform::TempRoot empty;
  ASSERT_FALSE(DeleteOwnedNrptRules(empty.paths(), self_.pid));

  // Teardown works only for the calling process. Any other pid is refused with an error instead of
  // being treated as having no rules.
  const auto failure = DeleteOwnedNrptRules(root_.paths(), self_.pid + 1);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message, "cannot identify owned NRPT session");
}

TEST_F(NrptRuleRemovalTest, CleanupRemovesTheRulesOfGoneOwnersAndKeepsTheLiving) {
  std::filesystem::create_directories(root_.path() / "etc");
  const std::string kOriginal = "nameserver 192.0.2.1\n";
  std::ofstream(root_.path() / "etc/resolv.conf") << kOriginal;

  // A real process writes its catch-all rule and applies it, then is killed without teardown.
  const platform::SystemPaths paths = root_.paths();
  // The paths are copied into the child. The process id is read inside the child, so the rule
  // carries the child's identity and not the test's.
  auto child = platform::TestChild::Start([paths]() -> uint32_t {
    std::ostringstream log;
    const NrptCreateRequest request{platform::CurrentProcessId(), {}, {"10.8.0.1"}, {}, {}};
    // Both calls return a value on failure, so either one ends the child with 1. The waits below
    // then run out and the test fails.
    if (CreateNrptRules(paths, {}, request, log) || ApplyDnsPolicy(paths, log)) return 1;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  ASSERT_NE(child, nullptr);
  // The closing dash is needed, since otherwise pid 42 would also match a rule of pid 421.
  const std::string prefix = std::string(kNrptRuleNamePrefix) + std::to_string(child->Pid()) + "-";
  std::string child_rule;
  // Polls for up to 500 times 20 ms, about ten seconds, because the child runs at its own pace.
  for (int i = 0; i < 500 && child_rule.empty(); ++i) {
    for (const auto& name : Names(kNrptLocalKeyPath)) {
      if (name.starts_with(prefix)) child_rule = name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(child_rule.empty());
  // The rule is written before it is applied, so seeing the rule is not enough. Killing the child
  // in between would leave the resolver file unchanged, and its restoration would not be tested.
  for (int i = 0; i < 500 && ResolverFile().find("nameserver 10.8.0.1\n") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(ResolverFile().find("nameserver 10.8.0.1\n"), std::string::npos);
  child->Kill();
  // Waits for the child to end, so that the cleanup cannot still find its owner alive.
  child->Join();

  const std::string live = FormatNrptRuleName(self_, std::nullopt);
  // The pid is running but with another start time, so the owner counts as gone and the rule must
  // be removed.
  const std::string reused = FormatNrptRuleName({self_.pid, self_.start_time + 1}, 0);
  const std::string no_process = FormatNrptRuleName({4294967295u, 1}, std::nullopt);
  Plant(kNrptGroupPolicyKeyPath, reused);
  Plant(kNrptGroupPolicyKeyPath, "OtherProductRule");
  Plant(kNrptLocalKeyPath, live);
  Plant(kNrptLocalKeyPath, no_process);
  // The start time has a leading zero, so the name does not parse. It is kept although the similar
  // rule above, with the same pid, is removed.
  Plant(kNrptLocalKeyPath, "KivoVPNDNSRoutingV1-4294967295-01");

  EXPECT_TRUE(CleanupStaleDnsPolicy(root_.paths()));
  EXPECT_EQ(Names(kNrptGroupPolicyKeyPath), std::set<std::string>{"OtherProductRule"});
  EXPECT_EQ(Names(kNrptLocalKeyPath),
            (std::set<std::string>{live, "KivoVPNDNSRoutingV1-4294967295-01"}));
  // The child's rule was the one that changed the file, and with it gone the original text is
  // back. The living rule that stays holds only a version and does not prevent this.
  EXPECT_EQ(ResolverFile(), kOriginal);
  EXPECT_EQ(InspectNrptRuleOwner(self_), NrptOwnerState::kAlive);
}

}  // namespace
}  // namespace kivovpn::network
