// The module against a real kernel filter in throwaway namespaces: its admission rules, the exact
// rules it installs, repairs after outside changes, and adoption by a fresh process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/protection/network_protection.h"
#include "windows/runner/service/protection/network_protection_status.h"
#include "windows/runner/service/protection/protection_identity.h"
#include "windows/runner/service/protection/testing/network_protection_lab.h"

namespace kivovpn::protection {
namespace {

using platform::FilterListing;
using service::ProcessMode;

constexpr NetworkProtectionSettings kAllOn{true, true, true};
// Linux gives the loopback interface index 1 in each network namespace, so the tests have a real
// interface to name as the tunnel without creating a link.
constexpr uint64_t kLoopbackLuid = 1;

// Each test gets a network namespace of its own, so rules left by one cannot be seen by another or
// touch the machine's own filter. Code that reaches the kernel directly has to run through
// Inside(), since a network namespace belongs to a thread; commands started elsewhere name the
// namespace themselves.
class ProtectionNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    scratch_ = platform::ScratchNamespace::Create(reason);
    if (!scratch_) return platform::MissingPrerequisite("no network namespace here: " + reason);
  }
  // Runs the body on a thread inside the namespace.
  void Inside(const std::function<void()>& body) {
    // An ASSERT that fails in the body leaves the body alone, so whatever a test does after
    // Inside() still runs.
    EXPECT_TRUE(platform::RunInNamespaceThread(scratch_->name(), body));
  }
  const std::string& ns() const { return scratch_->name(); }

  std::unique_ptr<platform::ScratchNamespace> scratch_;
};

// Outbound rules, then inbound and forward ones, each in the order of their chain.
std::vector<std::string> Texts(const std::vector<FilterListing>& rules) {
  using platform::FilterDirection;
  // One pass for each direction keeps the rules of a chain in their listed order while grouping
  // the chains. Order is part of what is compared, because in a chain the first rule that accepts
  // or drops a packet ends its evaluation. Rule handles are left out, so a set that was installed
  // again with new handles still compares equal.
  std::vector<std::string> texts;
  for (auto direction :
       {FilterDirection::kOutbound, FilterDirection::kInbound, FilterDirection::kForward}) {
    for (const auto& r : rules) {
      if (r.direction != direction) continue;
      // Each prefix is four characters, with "in" padded by two spaces. Forwarded() cuts off
      // exactly four and Golden() sorts by the same prefixes, so a change here must be made there
      // and in the constants too.
      const char* prefix = direction == FilterDirection::kInbound   ? "in  "
                           : direction == FilterDirection::kForward ? "fwd "
                                                                    : "out ";
      texts.push_back(prefix + r.text + " " + r.name);
    }
  }
  return texts;
}

// The persistent rules as nft lists them (direction, statements, name), by what they are.
constexpr const char* kDhcp4Out =
    "out ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv4"}},)"
        R"({"match":{"left":{"payload":{"field":"sport","protocol":"udp"}},"op":"==","right":68}},)"
        R"({"match":{"left":{"payload":{"field":"dport","protocol":"udp"}},"op":"==","right":67}},)"
        R"({"accept":null}])"
        " KivoVPN — configuration DHCP IPv4";
// The answer to the outbound rule has its ports swapped: it comes from the server's port 67 to the
// client's port 68.
constexpr const char* kDhcp4In =
    "in  ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv4"}},)"
        R"({"match":{"left":{"payload":{"field":"sport","protocol":"udp"}},"op":"==","right":67}},)"
        R"({"match":{"left":{"payload":{"field":"dport","protocol":"udp"}},"op":"==","right":68}},)"
        R"({"accept":null}])"
        " KivoVPN — configuration DHCP IPv4";
// The client asks from its link-local address, first at the multicast address ff02::1:2 where
// servers and relays listen, then at a server's link-local address. The third rule lets the answer
// in, from port 547 to port 546 and between link-local addresses. The order of the array is the
// order expected in the chains.
constexpr const char* kDhcp6[] = {
    "out ["
        R"({"match":{"left":{"payload":{"field":"saddr","protocol":"ip6"}},"op":"==","right":{"prefix":{"addr":"fe80::","len":10}}}},)"
        R"({"match":{"left":{"payload":{"field":"daddr","protocol":"ip6"}},"op":"==","right":"ff02::1:2"}},)"
        R"({"match":{"left":{"payload":{"field":"sport","protocol":"udp"}},"op":"==","right":546}},)"
        R"({"match":{"left":{"payload":{"field":"dport","protocol":"udp"}},"op":"==","right":547}},)"
        R"({"accept":null}])"
        " KivoVPN — configuration DHCP IPv6",
    "out ["
        R"({"match":{"left":{"payload":{"field":"saddr","protocol":"ip6"}},"op":"==","right":{"prefix":{"addr":"fe80::","len":10}}}},)"
        R"({"match":{"left":{"payload":{"field":"daddr","protocol":"ip6"}},"op":"==","right":{"prefix":{"addr":"fe80::","len":10}}}},)"
        R"({"match":{"left":{"payload":{"field":"sport","protocol":"udp"}},"op":"==","right":546}},)"
        R"({"match":{"left":{"payload":{"field":"dport","protocol":"udp"}},"op":"==","right":547}},)"
        R"({"accept":null}])"
        " KivoVPN — configuration DHCP IPv6",
    "in  ["
        R"({"match":{"left":{"payload":{"field":"daddr","protocol":"ip6"}},"op":"==","right":{"prefix":{"addr":"fe80::","len":10}}}},)"
        R"({"match":{"left":{"payload":{"field":"saddr","protocol":"ip6"}},"op":"==","right":{"prefix":{"addr":"fe80::","len":10}}}},)"
        R"({"match":{"left":{"payload":{"field":"sport","protocol":"udp"}},"op":"==","right":547}},)"
        R"({"match":{"left":{"payload":{"field":"dport","protocol":"udp"}},"op":"==","right":546}},)"
        R"({"accept":null}])"
        " KivoVPN — configuration DHCP IPv6",
};
// Neighbour discovery messages have code 0, which nft prints as "no-route", its name for code 0 of
// another ICMPv6 type. Router advertisements and redirects must come from a link-local address.
// Neighbour solicitations and advertisements have no address condition: a duplicate address check,
// for one, is sent from the unspecified address. Outbound and inbound rules are mixed here, and
// Golden() separates them.
constexpr const char* kNeighbour[] = {
    "out ["
        R"({"match":{"left":{"payload":{"field":"daddr","protocol":"ip6"}},"op":"==","right":"ff02::2"}},)"
        R"({"match":{"left":{"payload":{"field":"type","protocol":"icmpv6"}},"op":"==","right":"nd-router-solicit"}},)"
        R"({"match":{"left":{"payload":{"field":"code","protocol":"icmpv6"}},"op":"==","right":"no-route"}},)"
        R"({"accept":null}])"
        " KivoVPN — découverte des voisins IPv6",
    "in  ["
        R"({"match":{"left":{"payload":{"field":"saddr","protocol":"ip6"}},"op":"==","right":{"prefix":{"addr":"fe80::","len":10}}}},)"
        R"({"match":{"left":{"payload":{"field":"type","protocol":"icmpv6"}},"op":"==","right":"nd-router-advert"}},)"
        R"({"match":{"left":{"payload":{"field":"code","protocol":"icmpv6"}},"op":"==","right":"no-route"}},)"
        R"({"accept":null}])"
        " KivoVPN — découverte des voisins IPv6",
    "out ["
        R"({"match":{"left":{"payload":{"field":"type","protocol":"icmpv6"}},"op":"==","right":"nd-neighbor-solicit"}},)"
        R"({"match":{"left":{"payload":{"field":"code","protocol":"icmpv6"}},"op":"==","right":"no-route"}},)"
        R"({"accept":null}])"
        " KivoVPN — découverte des voisins IPv6",
    "in  ["
        R"({"match":{"left":{"payload":{"field":"type","protocol":"icmpv6"}},"op":"==","right":"nd-neighbor-solicit"}},)"
        R"({"match":{"left":{"payload":{"field":"code","protocol":"icmpv6"}},"op":"==","right":"no-route"}},)"
        R"({"accept":null}])"
        " KivoVPN — découverte des voisins IPv6",
    "out ["
        R"({"match":{"left":{"payload":{"field":"type","protocol":"icmpv6"}},"op":"==","right":"nd-neighbor-advert"}},)"
        R"({"match":{"left":{"payload":{"field":"code","protocol":"icmpv6"}},"op":"==","right":"no-route"}},)"
        R"({"accept":null}])"
        " KivoVPN — découverte des voisins IPv6",
    "in  ["
        R"({"match":{"left":{"payload":{"field":"type","protocol":"icmpv6"}},"op":"==","right":"nd-neighbor-advert"}},)"
        R"({"match":{"left":{"payload":{"field":"code","protocol":"icmpv6"}},"op":"==","right":"no-route"}},)"
        R"({"accept":null}])"
        " KivoVPN — découverte des voisins IPv6",
    "in  ["
        R"({"match":{"left":{"payload":{"field":"saddr","protocol":"ip6"}},"op":"==","right":{"prefix":{"addr":"fe80::","len":10}}}},)"
        R"({"match":{"left":{"payload":{"field":"type","protocol":"icmpv6"}},"op":"==","right":"nd-redirect"}},)"
        R"({"match":{"left":{"payload":{"field":"code","protocol":"icmpv6"}},"op":"==","right":"no-route"}},)"
        R"({"accept":null}])"
        " KivoVPN — découverte des voisins IPv6",
};
// 536870912 is 0x20000000, a single bit. Masking before the comparison tests that bit alone, so
// other bits of the mark may have any value. An outgoing packet carries the mark itself; for an
// arriving packet the rule reads the mark of the local socket it belongs to. Each family needs its
// own pair because each rule names one.
constexpr const char* kService[] = {
    "out ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv4"}},)"
        R"({"match":{"left":{"&":[{"meta":{"key":"mark"}},536870912]},"op":"==","right":536870912}},)"
        R"({"accept":null}])"
        " KivoVPN — moteur VPN",
    "out ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv6"}},)"
        R"({"match":{"left":{"&":[{"meta":{"key":"mark"}},536870912]},"op":"==","right":536870912}},)"
        R"({"accept":null}])"
        " KivoVPN — moteur VPN",
    "in  ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv4"}},)"
        R"({"match":{"left":{"&":[{"socket":{"key":"mark"}},536870912]},"op":"==","right":536870912}},)"
        R"({"accept":null}])"
        " KivoVPN — moteur VPN",
    "in  ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv6"}},)"
        R"({"match":{"left":{"&":[{"socket":{"key":"mark"}},536870912]},"op":"==","right":536870912}},)"
        R"({"accept":null}])"
        " KivoVPN — moteur VPN",
};
// Drops IPv4 that leaves by any interface but the loopback. IPv6 is not touched here: kIpv6Out
// handles it, whatever the settings are. Traffic that must pass has to be accepted by an earlier
// rule of the chain.
constexpr const char* kKillOut =
    "out ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv4"}},)"
        R"({"match":{"left":{"meta":{"key":"oifname"}},"op":"!=","right":"lo"}},)"
        R"({"drop":null}])"
        " KivoVPN — kill switch IPv4";
constexpr const char* kKillIn =
    "in  ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv4"}},)"
        R"({"match":{"left":{"meta":{"key":"iifname"}},"op":"!=","right":"lo"}},)"
        R"({"drop":null}])"
        " KivoVPN — kill switch IPv4";
// "th" reads the port from the transport header whatever the protocol, so one rule covers both TCP
// and UDP. Port 53 is plain DNS and port 853 encrypted DNS. Loopback stays open, so a resolver on
// the machine itself can still be asked.
constexpr const char* kDnsOut[] = {
    "out ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv4"}},)"
        R"({"match":{"left":{"meta":{"key":"l4proto"}},"op":"==","right":{"set":["tcp","udp"]}}},)"
        R"({"match":{"left":{"payload":{"field":"dport","protocol":"th"}},"op":"==","right":53}},)"
        R"({"match":{"left":{"meta":{"key":"oifname"}},"op":"!=","right":"lo"}},)"
        R"({"drop":null}])"
        " KivoVPN — protection DNS",
    "out ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv4"}},)"
        R"({"match":{"left":{"meta":{"key":"l4proto"}},"op":"==","right":{"set":["tcp","udp"]}}},)"
        R"({"match":{"left":{"payload":{"field":"dport","protocol":"th"}},"op":"==","right":853}},)"
        R"({"match":{"left":{"meta":{"key":"oifname"}},"op":"!=","right":"lo"}},)"
        R"({"drop":null}])"
        " KivoVPN — protection DNS",
};
// Inbound DNS is recognised by its source port, as an answer comes from the server's port 53 or
// 853.
constexpr const char* kDnsIn[] = {
    "in  ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv4"}},)"
        R"({"match":{"left":{"meta":{"key":"l4proto"}},"op":"==","right":{"set":["tcp","udp"]}}},)"
        R"({"match":{"left":{"payload":{"field":"sport","protocol":"th"}},"op":"==","right":53}},)"
        R"({"match":{"left":{"meta":{"key":"iifname"}},"op":"!=","right":"lo"}},)"
        R"({"drop":null}])"
        " KivoVPN — protection DNS",
    "in  ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv4"}},)"
        R"({"match":{"left":{"meta":{"key":"l4proto"}},"op":"==","right":{"set":["tcp","udp"]}}},)"
        R"({"match":{"left":{"payload":{"field":"sport","protocol":"th"}},"op":"==","right":853}},)"
        R"({"match":{"left":{"meta":{"key":"iifname"}},"op":"!=","right":"lo"}},)"
        R"({"drop":null}])"
        " KivoVPN — protection DNS",
};
// There is no port condition, since WebRTC media has no fixed port: this drops the whole of IPv4
// UDP outside the loopback, apart from what an earlier rule accepted.
constexpr const char* kWebRtcOut =
    "out ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv4"}},)"
        R"({"match":{"left":{"meta":{"key":"l4proto"}},"op":"==","right":"udp"}},)"
        R"({"match":{"left":{"meta":{"key":"oifname"}},"op":"!=","right":"lo"}},)"
        R"({"drop":null}])"
        " KivoVPN — protection WebRTC UDP IPv4";
constexpr const char* kWebRtcIn =
    "in  ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv4"}},)"
        R"({"match":{"left":{"meta":{"key":"l4proto"}},"op":"==","right":"udp"}},)"
        R"({"match":{"left":{"meta":{"key":"iifname"}},"op":"!=","right":"lo"}},)"
        R"({"drop":null}])"
        " KivoVPN — protection WebRTC UDP IPv4";
// Golden() expects this pair with each combination of settings, the one with everything off
// included. The DHCPv6, neighbour discovery and marked-traffic permits come before it in the chain
// and so still pass.
constexpr const char* kIpv6Out =
    "out ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv6"}},)"
        R"({"match":{"left":{"meta":{"key":"oifname"}},"op":"!=","right":"lo"}},)"
        R"({"drop":null}])"
        " KivoVPN — protection IPv6 obligatoire";
constexpr const char* kIpv6In =
    "in  ["
        R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv6"}},)"
        R"({"match":{"left":{"meta":{"key":"iifname"}},"op":"!=","right":"lo"}},)"
        R"({"drop":null}])"
        " KivoVPN — protection IPv6 obligatoire";

// An outbound block as the forward chain holds it.
std::string Forwarded(const std::string& outbound) { return "fwd " + outbound.substr(4); }

// What Texts() must give for the settings: the set in its order, outbound chain first.
std::vector<std::string> Golden(const NetworkProtectionSettings& s) {
  // The permits go in first because the blocks after them would otherwise drop the same packets.
  // They are 2 + 3 + 7 + 4 = 16 rules and do not depend on the settings.
  std::vector<std::string> all{kDhcp4Out, kDhcp4In};
  all.insert(all.end(), std::begin(kDhcp6), std::end(kDhcp6));
  all.insert(all.end(), std::begin(kNeighbour), std::end(kNeighbour));
  all.insert(all.end(), std::begin(kService), std::end(kService));
  for (bool inbound : {false, true}) {
    if (s.kill_switch) all.push_back(inbound ? kKillIn : kKillOut);
    // The kill switch drops all IPv4 outside the loopback, so DNS and WebRTC rules beside it would
    // add nothing and are left out. With all settings on, the machine's own traffic has 16 + 2 + 2
    // = 20 rules. With the kill switch off and the other two on it has 16 + 4 + 2 + 2 = 24.
    if (s.dns_protection && !s.kill_switch) {
      for (const char* rule : inbound ? kDnsIn : kDnsOut) all.push_back(rule);
    }
    if (s.web_rtc_protection && !s.kill_switch) all.push_back(inbound ? kWebRtcIn : kWebRtcOut);
  }
  all.push_back(kIpv6Out);
  all.push_back(kIpv6In);
  // With the kill switch, forwarded packets get the outbound blocks and none of the permits.
  if (s.kill_switch) {
    // The count is taken before the loop because the loop appends to the same vector; a live size
    // would make it walk over the forward rules it has just added.
    const size_t count = all.size();
    for (size_t i = 0; i < count; ++i) {
      // The drop statement tells a block from a permit. With the kill switch on, the matches are
      // the IPv4 kill switch and the IPv6 block, so two forward rules are added.
      if (all[i].starts_with("out ") && all[i].find(R"({"drop":null})") != std::string::npos) {
        all.push_back(Forwarded(all[i]));
      }
    }
  }
  std::vector<std::string> rules;
  // Regroups by chain in the same order as Texts(), keeping the order within each chain, so the
  // two lists can be compared element by element.
  for (const char* prefix : {"out ", "in  ", "fwd "}) {
    for (const auto& rule : all) {
      if (rule.starts_with(prefix)) rules.push_back(rule);
    }
  }
  return rules;
}

TEST_F(ProtectionNamespace, InstallsExactlyTheGoldenRulesAndRecordForEachCombination) {
  // {true, true, true} and {true, false, false} give the same rules, since the kill switch
  // replaces the other two. The record still has to tell them apart, as it stores the settings
  // that were asked for.
  constexpr NetworkProtectionSettings kCombinations[] = {
      {true, true, true},   {true, false, false}, {false, true, true},
      {false, true, false}, {false, false, true}, {false, false, false},
  };
  Inside([&] {
    NetworkProtection protection(LabEnvironment(ProcessMode::kService));
    ASSERT_TRUE(protection.BindOwner(kOwnerSid));
    for (const auto& s : kCombinations) {
      // Installed over the previous combination: one copy of each rule, never two.
      ASSERT_TRUE(protection.ActivateTunnel(VpnProtocol::kWireGuard, kLoopbackLuid,
                                            {false, s.dns_protection, s.web_rtc_protection}));
      // Ends the tunnel phase of the previous combination, so the install below starts from a
      // prepared set and has to replace its rules.
      ASSERT_TRUE(protection.RevertToPrepared());
      // Each case needs its own call. With the kill switch off Prepare installs nothing, so
      // ActivateTunnel has to bring the persistent set; with it on, Prepare installs that set by
      // itself.
      const bool installed =
          s.kill_switch ? protection.Prepare(VpnProtocol::kWireGuard, s)
                        : protection.ActivateTunnel(VpnProtocol::kWireGuard, kLoopbackLuid, s);
      ASSERT_TRUE(installed);
      EXPECT_EQ(Texts(PersistentRules()), Golden(s));
      uint32_t error = 0;
      // A second engine reads the record back, so the comparison is with what the kernel holds and
      // not with what the module remembers.
      auto reader = platform::FilterEngine::OpenWithoutTable(error);
      std::vector<uint8_t> record;
      ASSERT_EQ(reader->ReadRecord(kOwnerMarkerRecordName, record), platform::kErrorSuccess);
      EXPECT_EQ(record, BuildFilteringOwnerRecord({VpnProtocol::kWireGuard, s, kOwnerSid}));
    }
    EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard));
    EXPECT_TRUE(PersistentRules().empty());
  });
}

TEST_F(ProtectionNamespace, ARefusedBatchLeavesThePreviousSetAndRecordInPlace) {
  Inside([&] {
    NetworkProtection protection(LabEnvironment(ProcessMode::kBroker));
    ASSERT_TRUE(protection.BindOwner(kOwnerSid));
    ASSERT_TRUE(protection.SetClientApplication(kClientProgram));
    ASSERT_TRUE(protection.Prepare(VpnProtocol::kWireGuard, kAllOn));
    const auto before = PersistentRules();
    uint32_t error = 0;
    auto engine = platform::FilterEngine::OpenWithoutTable(error);
    std::vector<uint8_t> record_before;
    engine->ReadRecord(kOwnerMarkerRecordName, record_before);
    // The set of other settings, built as an install builds it, with one rule the kernel refuses.
    FilteringState state;
    // The state is put together by hand, beside the module, so that the batch can be spoiled
    // before it is committed. The engine is moved into it, which is why the record was read first.
    state.engine = std::move(engine);
    // The record is filed under session 1, the same number given to AddPersistentFilters below,
    // which takes the owner and settings to install from it.
    state.registries.owner_records[1] = {VpnProtocol::kOpenVpn, {false, false, false}, kOwnerSid};
    platform::FilterBatch batch;
    ASSERT_EQ(RemoveFilteringObjects(state, batch, true), platform::kErrorSuccess);
    ASSERT_TRUE(AddPersistentFilters(state, 1, batch));
    // No rule has the handle 999999, so this deletion fails. The kernel applies an nftables batch
    // as one transaction, so the removals and additions queued before it are undone as well.
    // Without that, the machine would be left with the old set gone or the new one half in place.
    batch.DeleteRule(platform::FilterTable::kPersistent, 999999);
    EXPECT_NE(state.engine->Commit(batch), platform::kErrorSuccess);
    std::vector<uint8_t> record_after;
    state.engine->ReadRecord(kOwnerMarkerRecordName, record_after);
    EXPECT_EQ(PersistentRules(), before);
    EXPECT_EQ(record_after, record_before);
    EXPECT_TRUE(protection.IsPolicyVerified());
  });
}

TEST_F(ProtectionNamespace, AdmissionFollowsOwnerProtocolSettingsAndScope) {
  Inside([&] {
    NetworkProtection protection(LabEnvironment(ProcessMode::kBroker));
    ASSERT_TRUE(protection.BindOwner(kOwnerSid));
    ASSERT_TRUE(protection.SetClientApplication(kClientProgram));
    // Kill switch on and nothing prepared: refused, nothing installed.
    EXPECT_FALSE(protection.ActivateTunnel(VpnProtocol::kWireGuard, kLoopbackLuid, kAllOn));
    EXPECT_TRUE(PersistentRules().empty());
    // Starts as "x" to show that a recovery which finds nothing succeeds and empties the string. A
    // recovery refused for its process mode leaves it unchanged instead.
    std::string sid = "x";
    EXPECT_TRUE(protection.RecoverPersisted(&sid));
    EXPECT_EQ(sid, "");

    ASSERT_TRUE(protection.Prepare(VpnProtocol::kWireGuard, kAllOn));
    // Active, with the kill switch, in phase 1, which is the prepared phase; phase 2 is the tunnel
    // phase.
    const NetworkProtectionState prepared{true, true, 1};
    EXPECT_EQ(protection.QueryState(VpnProtocol::kWireGuard), prepared);
    EXPECT_EQ(protection.QueryState(VpnProtocol::kOpenVpn), NetworkProtectionState{});
    EXPECT_EQ(
        *BuildNetworkProtectionStatus(protection, VpnProtocol::kOpenVpn).at("phase").AsString(),
        "inactive");
    // While filters are installed the module's identity is fixed: no recovery over them, no other
    // owner and no new client program. Binding the same owner again is still accepted.
    EXPECT_FALSE(protection.RecoverPersisted(&sid));
    EXPECT_FALSE(protection.BindOwner("S-1-22-1-7"));
    EXPECT_TRUE(protection.BindOwner(kOwnerSid));
    EXPECT_FALSE(protection.SetClientApplication(kClientProgram));
    struct Refused {
      VpnProtocol protocol;
      NetworkProtectionSettings settings;
      uint64_t luid;
    };
    constexpr Refused kRefused[] = {
        {VpnProtocol::kOpenVpn, kAllOn, kLoopbackLuid},                 // another protocol
        {VpnProtocol::kWireGuard, {true, false, true}, kLoopbackLuid},  // other settings
    };
    for (const auto& r : kRefused) {
      EXPECT_FALSE(protection.ActivateTunnel(r.protocol, r.luid, r.settings));
      // A refusal must leave the prepared set as it was. Were it torn down, a mistaken request
      // would open the machine's traffic.
      EXPECT_EQ(protection.QueryState(VpnProtocol::kWireGuard), prepared);
    }
    // A LUID without an interface fails before any filter, with no stage.
    EXPECT_FALSE(protection.ActivateTunnel(VpnProtocol::kWireGuard, 0, kAllOn));
    EXPECT_FALSE(protection.ActivateTunnel(VpnProtocol::kWireGuard, 9999, kAllOn));
    EXPECT_EQ(protection.LastFilteringFailure(), 0u);
    EXPECT_EQ(protection.QueryState(VpnProtocol::kWireGuard), prepared);

    // Both calls succeed and change nothing: the first names a protocol that has no protection
    // here, the second asks for the filters to be kept.
    EXPECT_TRUE(protection.Remove(VpnProtocol::kOpenVpn));
    EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard, RemoveMode::kKeepFilters));
    EXPECT_EQ(protection.QueryState(VpnProtocol::kWireGuard), prepared);
    EXPECT_TRUE(protection.IsActive(VpnProtocol::kWireGuard));

    ASSERT_TRUE(protection.ActivateTunnel(VpnProtocol::kWireGuard, kLoopbackLuid, kAllOn));
    EXPECT_TRUE(protection.IsTunnelPhaseActive(VpnProtocol::kWireGuard));
    EXPECT_EQ(protection.GetProtectedTunnelLuid(), kLoopbackLuid);
    const FilteringDiagnostics described = protection.DescribeForDiagnostics();
    EXPECT_TRUE(described.verified);
    EXPECT_TRUE(described.wireguard_active && described.wireguard_kill_switch);
    EXPECT_EQ(described.wireguard_phase, 2u);
    EXPECT_FALSE(described.openvpn_active);
    EXPECT_TRUE(protection.IsSnapshotCurrent(described));

    // Keeping the filters changes nothing, the tunnel phase included.
    const std::vector<std::string> tunnel_rules = Texts(PersistentRules());
    EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard, RemoveMode::kKeepFilters));
    EXPECT_TRUE(protection.IsTunnelPhaseActive(VpnProtocol::kWireGuard));
    EXPECT_TRUE(protection.IsSnapshotCurrent(described));
    EXPECT_EQ(Texts(PersistentRules()), tunnel_rules);

    EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard));
    // A description is valid until the protection next changes. The removal makes this one out of
    // date, whereas keeping the filters did not.
    EXPECT_FALSE(protection.IsSnapshotCurrent(described));
    EXPECT_EQ(protection.GetProtectedTunnelLuid(), 0u);
    EXPECT_TRUE(PersistentRules().empty());
    EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard));  // nothing left: still fine

    // With the kill switch off a tunnel is protected from nothing.
    EXPECT_TRUE(
        protection.ActivateTunnel(VpnProtocol::kOpenVpn, kLoopbackLuid, {false, true, false}));
    EXPECT_EQ(protection.QueryState(VpnProtocol::kOpenVpn),
              (NetworkProtectionState{true, false, 2}));
    // The kill switch off leaves the other protocol's protection alone.
    EXPECT_TRUE(protection.Prepare(VpnProtocol::kWireGuard, {false, false, false}));
    EXPECT_TRUE(protection.IsTunnelPhaseActive(VpnProtocol::kOpenVpn));
    EXPECT_TRUE(protection.Remove(VpnProtocol::kOpenVpn));
  });
}

// Each case has its own block, so its module is destroyed before the next one starts, and each
// checks or removes what it left in the kernel. The cases share one namespace, so a rule left
// behind by one would show up in the next.
TEST_F(ProtectionNamespace, FailedInstallsLeaveTheKernelAsItWas) {
  Inside([&] {
    // An owner never bound: the owner marker cannot be made, nothing reaches the kernel.
    {
      NetworkProtection protection(LabEnvironment(ProcessMode::kBroker));
      ASSERT_TRUE(protection.SetClientApplication(kClientProgram));
      EXPECT_FALSE(protection.Prepare(VpnProtocol::kWireGuard, kAllOn));
      EXPECT_EQ(protection.LastFilteringFailure(), 0u);
      EXPECT_TRUE(PersistentRules().empty());
    }
    // The service with an unsigned client beside it.
    {
      auto env = LabEnvironment(ProcessMode::kService);
      env.verify_signature = [](const std::string&) { return platform::kTrustENoSignature; };
      NetworkProtection protection(std::move(env));
      ASSERT_TRUE(protection.BindOwner(kOwnerSid));
      EXPECT_FALSE(protection.Prepare(VpnProtocol::kWireGuard, kAllOn));
      EXPECT_EQ(protection.QueryState(VpnProtocol::kWireGuard), NetworkProtectionState{});
      EXPECT_TRUE(PersistentRules().empty());
    }
    // A dynamic part the kernel cannot take: the persistent part stays, as the prepared phase.
    {
      auto env = LabEnvironment(ProcessMode::kBroker);
      env.interface_name = [](uint64_t, std::string& name) {
        // The lookup reports success with a name that contains a quote. A failing lookup would
        // stop the call before any filter; this way the persistent part is committed first and the
        // failure comes from the dynamic rules, as the recorded stage shows.
        name = "no\"such";
        return platform::kErrorSuccess;
      };
      NetworkProtection protection(std::move(env));
      ASSERT_TRUE(protection.BindOwner(kOwnerSid));
      // With the kill switch off no Prepare has to come first, so this one call installs the
      // persistent part and then tries the dynamic one.
      EXPECT_FALSE(protection.ActivateTunnel(VpnProtocol::kOpenVpn, 5, {false, true, true}));
      EXPECT_TRUE(protection.IsActive(VpnProtocol::kOpenVpn));
      EXPECT_FALSE(protection.IsTunnelPhaseActive(VpnProtocol::kOpenVpn));
      EXPECT_EQ(*FilteringFailureDetails(protection).at("stage").AsString(), "wfp_filter_add");
      EXPECT_TRUE(protection.Remove(VpnProtocol::kOpenVpn));
    }
  });
}

TEST_F(ProtectionNamespace, DiagnosticsNeverWaitForTheMutex) {
  Inside([&] {
    auto env = LabEnvironment(ProcessMode::kBroker);
    NetworkProtection* module = nullptr;
    // Filled with values that differ from a default description, so the comparison at the end
    // proves that the call really returned an empty one.
    FilteringDiagnostics seen{true, true, true, 1, true, true, 1, 1};
    bool current = true;
    // The interface lookup runs while ActivateTunnel holds the mutex.
    env.interface_name = [&](uint64_t, std::string& name) {
      // The calls are made on another thread because this one already holds the mutex. The join
      // comes before the lookup returns, so a description that waited for the mutex would never
      // finish and the test would hang.
      std::thread([&] {
        seen = module->DescribeForDiagnostics();
        current = module->IsSnapshotCurrent({.generation = 1});
      }).join();
      name = "lo";
      return platform::kErrorSuccess;
    };
    NetworkProtection protection(std::move(env));
    // Must be set before ActivateTunnel, which runs the lookup that reads this pointer.
    module = &protection;
    ASSERT_TRUE(protection.BindOwner(kOwnerSid));
    ASSERT_TRUE(
        protection.ActivateTunnel(VpnProtocol::kWireGuard, kLoopbackLuid, {false, true, true}));
    // While the mutex is held, a caller gets an empty description and no snapshot counts as
    // current. Both mean that the state could not be read just then.
    EXPECT_EQ(seen, FilteringDiagnostics{});
    EXPECT_FALSE(current);
    EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard));
  });
}

// The broker verifies the policy under the mutex for every read-only request, the snapshot's own
// polls among them: a description that meets such a hold is read again, not given up.
TEST_F(ProtectionNamespace, DiagnosticsOutlastTheBrokersPolicyChecks) {
  Inside([&] {
    NetworkProtection protection(LabEnvironment(ProcessMode::kBroker));
    ASSERT_TRUE(protection.BindOwner(kOwnerSid));
    ASSERT_TRUE(protection.SetClientApplication(kClientProgram));
    ASSERT_TRUE(protection.Prepare(VpnProtocol::kWireGuard, kAllOn));
    ASSERT_TRUE(protection.ActivateTunnel(VpnProtocol::kWireGuard, kLoopbackLuid, kAllOn));
    std::atomic<bool> stop = false;
    // The mutex held a third of the time, as by a busy pipe thread.
    std::thread checks([&] {
      while (!stop) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(protection.IsPolicyVerified());
        std::this_thread::sleep_for(2 * (std::chrono::steady_clock::now() - started));
      }
    });
    // The checks in this loop are EXPECTs on purpose of control flow: an ASSERT would leave the
    // body while the thread is still running, and destroying a std::thread that was not joined
    // ends the program.
    for (int i = 0; i < 5; ++i) {
      const FilteringDiagnostics described = protection.DescribeForDiagnostics();
      EXPECT_TRUE(described.verified) << i;
      EXPECT_EQ(described.wireguard_phase, 2u) << i;
    }
    // The thread uses the module and the flag by reference, so it has to be stopped and joined
    // before either goes out of scope.
    stop = true;
    checks.join();
    EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard));
  });
}

TEST_F(ProtectionNamespace, RevertToPreparedRepairsASetChangedFromOutside) {
  Inside([&] {
    NetworkProtection protection(LabEnvironment(ProcessMode::kBroker));
    ASSERT_TRUE(protection.BindOwner(kOwnerSid));
    ASSERT_TRUE(protection.SetClientApplication(kClientProgram));
    ASSERT_TRUE(protection.Prepare(VpnProtocol::kWireGuard, kAllOn));
    ASSERT_TRUE(protection.RevertToPrepared());  // drops the client permits
    ASSERT_TRUE(protection.RevertToPrepared());  // already in place
    const auto installed = Texts(PersistentRules());
    // One round of damage and repair: the command runs as a separate program, the check must
    // notice the change, and the revert must bring back the same rules in the same order. The
    // comparison uses texts because rules that are installed again get new handles.
    const auto damage = [&](std::vector<std::string> args, const char* what) {
      ASSERT_EQ(Nft(ns(), std::move(args)), platform::kErrorSuccess) << what;
      EXPECT_FALSE(protection.IsPolicyVerified()) << what;
      EXPECT_TRUE(protection.RevertToPrepared()) << what;
      EXPECT_TRUE(protection.IsPolicyVerified()) << what;
      EXPECT_EQ(Texts(PersistentRules()), installed) << what;
      EXPECT_TRUE(protection.IsActive(VpnProtocol::kWireGuard)) << what;
    };
    // The outbound and the forward kill switch: the rules whose loss would let traffic out.
    // Twenty rules of the machine's own traffic, two of forwarded packets.
    ASSERT_EQ(PersistentRules().size(), 22u);
    for (const auto direction :
         {platform::FilterDirection::kOutbound, platform::FilterDirection::kForward}) {
      // Listed again for each direction: the repair in the round before may have installed the
      // rules anew, and a handle from an older listing would then name no rule.
      const auto rules = PersistentRules();
      const auto kill = std::find_if(rules.begin(), rules.end(), [&](const FilterListing& r) {
        return r.direction == direction && r.name == "KivoVPN — kill switch IPv4";
      });
      ASSERT_NE(kill, rules.end());
      damage({"delete", "rule", "inet", "kivovpn",
              platform::FilterRuleChain(platform::FilterTable::kPersistent, direction), "handle",
              std::to_string(kill->id)},
             "a deleted rule");
    }
    // A dormant table keeps its rules, but its chains are no longer hooked into the packet path. A
    // check that just compared the listed rules would find nothing wrong, so the flag has to be
    // looked at too.
    damage({"add", "table", "inet", "kivovpn", "{ flags dormant; }"}, "a dormant table");
    damage({"delete", "table", "inet", "kivovpn"}, "a deleted table");
    bool enabled = false;
    uint32_t error = 0;
    // Confirms with a separate engine that the table is in force at the end, which a listing of
    // its rules could not show.
    platform::FilterEngine::OpenWithoutTable(error)->IsEnabled(enabled);
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard));
  });
}

TEST_F(ProtectionNamespace, PermitsNoSessionOwnsFailTheCheckAndNeverOutliveTheSessions) {
  Inside([&] {
    const auto env = LabEnvironment(ProcessMode::kBroker);
    // The test works on the install, check and close functions beneath the module, with a state of
    // its own, so that it can hold two pairs of sessions at once and add a rule that no session
    // knows.
    FilteringState state;
    state.owner_sid = kOwnerSid;
    state.client_path = kClientProgram;
    const InstallRequest request{
        FilteringMode::kPrepared, 0, VpnProtocol::kWireGuard, kAllOn, true, false};
    FilteringSession persistent = kNoSession;
    FilteringSession dynamic = kNoSession;
    // No verified client in a group: no client permit at all, for no default account.
    ASSERT_TRUE(InstallFilteringPolicy(env, state, request, persistent, dynamic));
    EXPECT_EQ(dynamic, kNoSession);
    std::vector<uint32_t> holders;
    EXPECT_EQ(state.engine->ListPermitHolders(holders), platform::kErrorSuccess);
    EXPECT_TRUE(holders.empty());
    CloseFilteringSession(state, persistent);
    const LabProgramGroup group = MakeLabProgramGroup();
    ASSERT_TRUE(group);
    // The client's group is what the permits match on. With it set, the same request that gave no
    // dynamic session before now gives one.
    state.client_group = group->match();
    ASSERT_TRUE(InstallFilteringPolicy(env, state, request, persistent, dynamic));
    EXPECT_TRUE(CheckFilteringPolicy(state, persistent, dynamic));
    // A permit beside the session's, as a removal that failed would leave it.
    platform::FilterBatch stray;
    stray.AddRule({platform::FilterTable::kProcess,
                   platform::FilterDirection::kOutbound,
                   {},
                   platform::FilterAction::kPermitMark,
                   "stray"});
    ASSERT_EQ(state.engine->Commit(stray), platform::kErrorSuccess);
    // The kill switch rules are intact, yet the check fails: an extra permit is a way out, so the
    // process table must hold the session's rules and nothing more.
    EXPECT_FALSE(CheckFilteringPolicy(state, persistent, dynamic));
    // A new dynamic set replaces everything the process table held.
    FilteringSession next_persistent = kNoSession;
    FilteringSession next_dynamic = kNoSession;
    ASSERT_TRUE(InstallFilteringPolicy(env, state, request, next_persistent, next_dynamic));
    CloseFilteringSession(state, persistent);
    CloseFilteringSession(state, dynamic);
    EXPECT_TRUE(CheckFilteringPolicy(state, next_persistent, next_dynamic));
    // The last dynamic session takes every permit along, strays included.
    ASSERT_EQ(state.engine->Commit(stray), platform::kErrorSuccess);
    CloseFilteringSession(state, next_dynamic);
    std::vector<FilterListing> left;
    EXPECT_EQ(state.engine->ListRules(platform::FilterTable::kProcess, left),
              platform::kErrorSuccess);
    EXPECT_TRUE(left.empty());
    // With no dynamic session the check expects no permits at all, so it passes once the process
    // table is empty.
    EXPECT_TRUE(CheckFilteringPolicy(state, next_persistent, kNoSession));
    CloseFilteringSession(state, next_persistent);
    EXPECT_EQ(state.engine->DeleteTable(), platform::kErrorSuccess);
  });
}

TEST_F(ProtectionNamespace, AFreshProcessAdoptsWhatAKilledOwnerLeft) {
  const LabProgramGroup group = MakeLabProgramGroup();
  ASSERT_TRUE(group);
  // Entered by nsenter, which keeps the mount namespace where the client's group resolves.
  const auto holder = platform::StartLabCommand(
      {"nsenter", "--net=/run/netns/" + ns(), KIVOVPN_PROTECTION_HOLDER, "prepare", kOwnerSid,
       group->match().path, std::to_string(group->match().level)});
  ASSERT_TRUE(holder);
  Inside([&] {
    uint32_t error = 0;
    auto reader = platform::FilterEngine::OpenWithoutTable(error);
    std::vector<uint32_t> holders;
    // Up to 500 waits of 20 ms, about ten seconds, for the other process to finish its install.
    // Its permits are the sign to wait for, because they name the process that holds them.
    for (int i = 0; i < 500 && holders.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      reader->ListPermitHolders(holders);
    }
    // nsenter replaces itself with the program it starts when just the network namespace changes,
    // so the pid of the command is also the pid of the holder.
    EXPECT_EQ(holders, std::vector<uint32_t>{holder->Pid()});
  });
  holder->Kill();
  // Waits until the process has really ended: its permits go when the kernel closes what it had
  // open, and a listing made earlier could still show them.
  holder->Join();
  Inside([&] {
    uint32_t error = 0;
    std::vector<uint32_t> holders;
    platform::FilterEngine::OpenWithoutTable(error)->ListPermitHolders(holders);
    EXPECT_TRUE(holders.empty());
    // The permits went with the process, but the blocking rules stayed: a killed owner leaves the
    // machine closed, not open.
    EXPECT_EQ(Texts(PersistentRules()), Golden(kAllOn));
  });
  std::string output;
  EXPECT_EQ(platform::RunLabCommand(
                {"ip", "netns", "exec", ns(), KIVOVPN_PROTECTION_HOLDER, "recover"}, &output),
            platform::kErrorSuccess)
      << output;
  // Phase 1 is the prepared phase. The killed owner's tunnel permits are not brought back, just
  // the persistent set with its owner.
  EXPECT_EQ(output, std::string("sid=") + kOwnerSid + " phase=1 verified=1\n");
  Inside([&] {
    // The recovering process has ended by now too, and it left the same single copy of each rule.
    // The module below therefore adopts the set a second time.
    EXPECT_EQ(Texts(PersistentRules()), Golden(kAllOn));
    NetworkProtection protection(LabEnvironment(ProcessMode::kService));
    std::string sid;
    EXPECT_TRUE(protection.RecoverPersisted(&sid));
    EXPECT_EQ(sid, kOwnerSid);
    // The holder's set belongs to OpenVPN, so the state and the removal are asked for under that
    // protocol.
    EXPECT_EQ(protection.QueryState(VpnProtocol::kOpenVpn),
              (NetworkProtectionState{true, true, 1}));
    EXPECT_TRUE(protection.Remove(VpnProtocol::kOpenVpn));
  });
}

TEST_F(ProtectionNamespace, AKilledServicesGuardGoesItsTableStaysAndTheNextServiceGuardsAgain) {
  const LabProgramGroup group = MakeLabProgramGroup();
  ASSERT_TRUE(group);
  // Opens a new engine for each call, so it shows what the kernel holds at that moment. It gives
  // false when the engine cannot be opened, and it has to be called on a thread inside the
  // namespace.
  const auto guard_intact = [] {
    uint32_t error = 0;
    auto reader = platform::FilterEngine::OpenWithoutTable(error);
    bool intact = false;
    EXPECT_TRUE(reader) << error;
    if (reader) {
      EXPECT_EQ(reader->CheckGuardTable(intact), platform::kErrorSuccess);
    }
    return intact;
  };
  // Enters the namespace through "ip netns exec", so unlike guard_intact it can be called from the
  // test's own thread.
  const auto tables = [&] {
    std::string listed;
    platform::RunLabCommand({"ip", "netns", "exec", ns(), "nft", "list", "tables"}, &listed);
    return listed;
  };
  const auto holder = platform::StartLabCommand(
      {"nsenter", "--net=/run/netns/" + ns(), KIVOVPN_PROTECTION_HOLDER, "serve", kOwnerSid,
       group->match().path, std::to_string(group->match().level)});
  ASSERT_TRUE(holder);
  Inside([&] {
    bool intact = false;
    for (int i = 0; i < 500 && !intact; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      intact = guard_intact();
    }
    EXPECT_TRUE(intact) << "the service's guard never held its rules";
  });
  // Another program can neither empty nor delete the service's guard.
  EXPECT_NE(Nft(ns(), {"delete", "table", "inet", "kivovpn_guard"}), platform::kErrorSuccess);
  EXPECT_NE(Nft(ns(), {"flush", "chain", "inet", "kivovpn_guard", "outbound_rules"}),
            platform::kErrorSuccess);
  holder->Kill();
  holder->Join();
  // The guard goes with the process that made it, whereas the persistent rules checked just below
  // stay.
  EXPECT_EQ(tables().find("kivovpn_guard"), std::string::npos) << tables();
  Inside([&] {
    EXPECT_FALSE(guard_intact());
    EXPECT_EQ(Texts(PersistentRules()), Golden(kAllOn));
    NetworkProtection protection(LabEnvironment(ProcessMode::kService));
    std::string sid;
    EXPECT_TRUE(protection.RecoverPersisted(&sid));
    EXPECT_EQ(sid, kOwnerSid);
    // The recovery puts up a new guard for this process as well as adopting the set. Without that,
    // another program could open the machine by deleting the persistent table.
    EXPECT_TRUE(guard_intact());
    EXPECT_EQ(protection.QueryState(VpnProtocol::kOpenVpn),
              (NetworkProtectionState{true, true, 1}));
    // Removed after another program deleted the table, the protection leaves no blocking guard.
    EXPECT_EQ(Nft(ns(), {"delete", "table", "inet", "kivovpn"}), platform::kErrorSuccess);
    // The persistent table is already gone, and the removal must still succeed and lift the
    // guard's blocks; a guard that went on dropping would cut the machine off with no protection
    // left to remove.
    EXPECT_TRUE(protection.Remove(VpnProtocol::kOpenVpn));
    for (const char* chain : {"inbound_rules", "outbound_rules", "forward_rules"}) {
      std::string rules;
      // nft is started from the thread inside the namespace and inherits it, so no "ip netns exec"
      // is needed. The result is not looked at: a chain that no longer exists blocks nothing
      // either.
      platform::RunLabCommand({"nft", "list", "chain", "inet", "kivovpn_guard", chain}, &rules);
      EXPECT_EQ(rules.find("drop"), std::string::npos) << rules;
    }
  });
  // Checked after the body has ended, because the module destroyed there may hold tables until
  // then. The search for "kivovpn" also finds names that merely start with it, so no guard or boot
  // table may remain either.
  EXPECT_EQ(tables().find("kivovpn"), std::string::npos) << tables();
}

}  // namespace
}  // namespace kivovpn::protection
