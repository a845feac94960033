/*
 * Checks CreateNrptRules against the registry it writes. The test process is the rule owner,
 * links_ and the adapter DNS store describe the machine's other interfaces, and Rules() turns the
 * stored values into text for an exact comparison. A request yields a main rule, and a catch-all
 * request also yields exclude rules for the domains of other interfaces. Rules go under the
 * group-policy key when it exists and under the local key otherwise, the same choice
 * ReadNrptRuleServers makes. A refused request leaves neither rules nor log text.
 */
#include "windows/runner/service/network/nrpt_rule_create.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/adapter_dns_servers.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/network/nrpt_policy_keys.h"
#include "windows/runner/service/network/nrpt_rule_name.h"
#include "windows/runner/service/network/nrpt_rule_servers.h"

namespace kivovpn::network {
namespace {

using namespace std::string_literals;
using platform::kErrorSuccess;
using platform::RegistryKey;

// A value as "<type>:<bytes>", DWORDs as their number.
std::string Describe(const platform::RegistryValue& value) {
  // The bytes are put together low byte first, so 8, 0, 0, 0 gives "dword:8". A DWORD value of
  // another length falls through to the raw form and so cannot match an expected "dword:" text.
  if (value.type == platform::kRegDword && value.data.size() == 4) {
    return "dword:" + std::to_string(value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                                     value.data[3] << 24);
  }
  // The data keeps its NULs, so the number of terminators is compared too.
  return std::to_string(value.type) + ":" + std::string(value.data.begin(), value.data.end());
}

// The registry, the adapter DNS store and the writer share root_, so what AddInterface stores is
// what CreateNrptRules finds. A test adds its interfaces first, then creates rules, then compares
// Rules().
class NrptRuleWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requests carry this process's pid, since the writer refuses another one; the expected rule
    // names are built from the same identity.
    owner_ = CurrentNrptRuleOwner(platform::CurrentProcessId()).value();
    main_ = FormatNrptRuleName(owner_, std::nullopt);
  }

  // Interface `index` (up or not) with a domain and servers in the adapter DNS store.
  void AddInterface(uint32_t index, bool up, const std::string& domain,
                    std::vector<std::string> servers) {
    // The link is put in links_, which each test hands to the writer itself, while domain and
    // servers go to the store under root_; the index joins the two.
    links_.push_back({index, "if" + std::to_string(index), up, up, false, 1500});
    const platform::AdapterDnsServers store(root_.paths());
    ASSERT_EQ(store.SetDomain(index, platform::AdapterDomainOrigin::kDhcp, domain), kErrorSuccess);
    std::vector<platform::IpAddress> addresses;
    for (const auto& server : servers)
      addresses.push_back(platform::ParseIpAddress(server).value());
    ASSERT_EQ(store.Set(index, addresses), kErrorSuccess);
  }

  // Every rule under the base key: name -> value name -> described value.
  std::map<std::string, std::map<std::string, std::string>> Rules(std::string_view base_path) {
    std::map<std::string, std::map<std::string, std::string>> rules;
    RegistryKey base;
    if (hklm_.OpenKey(base_path, base) != kErrorSuccess) return rules;
    std::vector<std::string> names;
    EXPECT_EQ(base.EnumerateSubkeys(names), kErrorSuccess);
    for (const auto& name : names) {
      RegistryKey rule;
      EXPECT_EQ(base.OpenSubkey(name, rule), kErrorSuccess);
      std::vector<std::string> values;
      EXPECT_EQ(rule.EnumerateValues(values), kErrorSuccess);
      for (const auto& value_name : values) {
        platform::RegistryValue value;
        EXPECT_EQ(rule.QueryValue(value_name, value), kErrorSuccess);
        // The entry for a rule appears with its first value, so a key without values does not show
        // in the map.
        rules[name][value_name] = Describe(value);
      }
    }
    return rules;
  }

  std::string Exclude(uint32_t index) const { return FormatNrptRuleName(owner_, index); }

  platform::TempRoot root_;
  platform::RegistryHive hklm_ = platform::RegistryHive::LocalMachine(root_.paths());
  platform::ProcessIdentity owner_;
  std::string main_;
  std::vector<platform::NetworkLink> links_;
};

using Values = std::map<std::string, std::string>;
const Values kPlain = {{"ConfigOptions", "dword:8"}, {"Version", "dword:2"}};

// Takes the values by copy, leaving kPlain as it is. The prefixes 7 and 1 are the type numbers of
// REG_MULTI_SZ and REG_SZ as Describe prints them.
Values With(Values values, const std::string& name_space, const std::string& servers) {
  values["Name"] = "7:" + name_space;
  values["GenericDNSServers"] = "1:" + servers;
  return values;
}

TEST_F(NrptRuleWriterTest, WritesEachRuleByteForByteWithItsExcludeRules) {
  AddInterface(5, true, "corp.example", {"192.0.2.53", "2001:db8::53"});
  AddInterface(6, true, "corp.example", {"192.0.2.54"});    // same domain: a second rule
  AddInterface(7, false, "down.example", {"192.0.2.55"});   // not up
  AddInterface(8, true, "lan", {"192.0.2.56"});             // single label: never excluded
  AddInterface(9, true, "tunnel.example", {"192.0.2.57"});  // the tunnel's own search domain
  AddInterface(10, true, "nodns.example", {});              // no servers
  struct Case {
    const char* what;
    NrptCreateRequest request;
    std::map<std::string, Values> rules;
    std::string log;
  };
  const uint32_t pid = owner_.pid;
  const std::string p = std::to_string(pid);
  // Of the six interfaces, 5 and 6 get exclude rules in the catch-all case, numbered 0 and 1 by
  // rule and not by interface index. The request's search domain drops interface 9. An empty
  // domain list becomes the name ".". The second case names its domains and gets the main rule
  // alone, although the same interfaces exist.
  const Case kCases[] = {
      {"catch-all",
       {pid, {}, {"10.8.0.1", "10.8.0.2"}, {"tunnel.example"}, NrptDnssec::kNotRequested},
       {{main_, With(kPlain, ".\0\0"s, "10.8.0.1;10.8.0.2\0"s)},
        {Exclude(0), With(kPlain, ".corp.example\0\0\0\0\0"s, "192.0.2.53;2001:db8::53\0"s)},
        {Exclude(1), With(kPlain, ".corp.example\0\0\0\0\0"s, "192.0.2.54\0"s)}},
       "NRPT::ActionCreate pid=[" + p + "] domains=[] dns_servers=[10.8.0.1,10.8.0.2] dnssec=[0]" +
           " id=[" + main_ + "]\n"},
      {"split domains with DNSSEC",
       {pid, {".corp.vpn", ".lan"}, {"10.8.0.1"}, {}, NrptDnssec::kRequired},
       {{main_, With({{"ConfigOptions", "dword:10"},
                      {"Version", "dword:2"},
                      {"DNSSECValidationRequired", "dword:1"},
                      {"DNSSECQueryIPSECRequired", "dword:0"},
                      {"DNSSECQueryIPSECEncryption", "dword:0"}},
                     ".corp.vpn\0.lan\0\0"s, "10.8.0.1\0"s)}},
       "NRPT::ActionCreate pid=[" + p +
           "] domains=[.corp.vpn,.lan] dns_servers=[10.8.0.1] "
           "dnssec=[1] id=[" +
           main_ + "]\n"},
  };
  for (const auto& c : kCases) {
    std::ostringstream log;
    ASSERT_FALSE(CreateNrptRules(root_.paths(), links_, c.request, log)) << c.what;
    EXPECT_EQ(Rules(kNrptLocalKeyPath), c.rules) << c.what;
    EXPECT_EQ(log.str(), c.log) << c.what;
    // Clears what the first case wrote, so that the exact comparison of the second sees its own
    // rule alone.
    std::filesystem::remove_all(root_.paths().MachineRegistry() /
                                "SYSTEM/CurrentControlSet/Services/Dnscache");
  }
  EXPECT_EQ(NrptActionDeleteText(42), "NRPT::ActionDelete pid=[42]");
}

TEST_F(NrptRuleWriterTest, GoesUnderTheGroupPolicyKeyWhenItExistsAndTheProbeReadsIt) {
  const NrptCreateRequest request{owner_.pid, {}, {"10.8.0.1", "fd00::53"}, {}, {}};
  std::ostringstream log;
  ASSERT_FALSE(CreateNrptRules(root_.paths(), links_, request, log));
  auto servers = ReadNrptRuleServers(root_.paths(), main_);
  ASSERT_TRUE(servers.has_value());
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ(platform::FormatIpAddress((*servers)[1].address), "fd00::53");

  RegistryKey policy;
  ASSERT_EQ(
      hklm_.CreateKey(kNrptGroupPolicyKeyPath, platform::RegistryKeyOption::kNonVolatile, policy),
      kErrorSuccess);
  const NrptCreateRequest second{owner_.pid, {}, {"10.9.0.1"}, {}, {}};
  ASSERT_FALSE(CreateNrptRules(root_.paths(), links_, second, log));
  // With no links there are no exclude rules, so the main rule is the only one expected.
  EXPECT_EQ(Rules(kNrptGroupPolicyKeyPath).size(), 1u);
  servers = ReadNrptRuleServers(root_.paths(), main_);
  ASSERT_TRUE(servers.has_value());
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ(platform::FormatIpAddress((*servers)[0].address), "10.9.0.1");
}

TEST_F(NrptRuleWriterTest, RefusesAnotherOwnerAndSmuggledEntriesBeforeWritingAnything) {
  struct Case {
    NrptCreateRequest request;
    const char* error;
  };
  // In a REG_MULTI_SZ a NUL ends a name, so "corp\0.evil" would be stored as two names, "corp" and
  // ".evil". Text with a NUL is refused for domains and servers alike.
  const Case kCases[] = {
      {{owner_.pid + 1, {}, {"10.8.0.1"}, {}, {}}, "cannot identify NRPT session owner"},
      {{0, {}, {"10.8.0.1"}, {}, {}}, "cannot identify NRPT session owner"},
      {{owner_.pid, {"corp\0.evil"s}, {"10.8.0.1"}, {}, {}}, "invalid NRPT rule text"},
      {{owner_.pid, {}, {"10.8.0.1\0"s}, {}, {}}, "invalid NRPT rule text"},
  };
  for (const auto& c : kCases) {
    std::ostringstream log;
    const auto failure = CreateNrptRules(root_.paths(), links_, c.request, log);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, c.error);
    EXPECT_TRUE(Rules(kNrptLocalKeyPath).empty());
    EXPECT_EQ(log.str(), "");
  }
  // A group-policy key that cannot be inspected stops the writer.
  std::filesystem::create_directories(root_.paths().MachineRegistry() / "SOFTWARE/Policies");
  // A link stands where a key directory of the policy path belongs. The writer must fail here: if
  // it took the policy key for absent, it would put the rule under the local key, which is not
  // read while a policy key exists.
  std::filesystem::create_symlink("/",
                                  root_.paths().MachineRegistry() / "SOFTWARE/Policies/Microsoft");
  std::ostringstream log;
  const auto failure =
      CreateNrptRules(root_.paths(), links_, {owner_.pid, {}, {"10.8.0.1"}, {}, {}}, log);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message, "cannot inspect NRPT policy precedence");
}

}  // namespace
}  // namespace kivovpn::network
