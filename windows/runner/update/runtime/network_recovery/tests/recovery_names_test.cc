/*
 * Holds the name rules to literal tables. Each object name goes through the object, adapter and
 * DNS rules together, so a name meant for one rule also shows what the other two answer. Program
 * names are tested apart, against the engine and service rules.
 */
#include "windows/runner/update/runtime/network_recovery/recovery_names.h"

#include <gtest/gtest.h>

namespace kivovpn::recovery {
namespace {

TEST(RecoveryNames, TellTheProductsObjectsFromOthers) {
  struct Case {
    const char* name;
    bool object;
    bool adapter;
    bool dns_rule;
  };
  // Many rows are near misses: "kivovpn12" is a link but not an object, since no space follows the
  // name, and a leading space defeats all three rules.
  constexpr Case kCases[] = {
      {"kivovpn", true, true, false},
      {"KivoVPN kill switch", true, false, false},
      {"OPENVPN", true, false, false},
      {"openvpn dns block", true, false, false},
      {"kivovpnx", false, false, false},
      {"kivovpn_process_12", false, false, false},
      {"kivovpn12", false, true, false},
      {"kivovpn1a", false, false, false},
      {" kivovpn", false, false, false},
      {"openvpn-dco", false, false, false},
      {"KivoVPNDNSRoutingV1-example.org", false, false, true},
      {"kivovpndnsroutingv1-", false, false, true},
      {"OpenVPNDNSRouting", false, false, true},
      {"KivoVPNDNSRoutingV2-x", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ObjectNameMatches(c.name), c.object) << c.name;
    EXPECT_EQ(AdapterNameMatches(c.name), c.adapter) << c.name;
    EXPECT_EQ(DnsRuleNameMatches(c.name), c.dns_rule) << c.name;
  }
}

TEST(RecoveryNames, TellThePrograms) {
  for (const char* name : {"openvpn", "WireGuard", "wireguard-go"}) {
    EXPECT_TRUE(IsVpnEngineName(name)) << name;
  }
  // Engines match by whole name, so one character more or less is refused, and the service program
  // is not an engine.
  for (const char* name : {"openvpn2", "wg", "kivovpn-service", "wireguard-g"}) {
    EXPECT_FALSE(IsVpnEngineName(name)) << name;
  }
  EXPECT_TRUE(IsServiceProgramName("KivoVPN-Service"));
  EXPECT_FALSE(IsServiceProgramName("kivovpn-servic"));
}

}  // namespace
}  // namespace kivovpn::recovery
