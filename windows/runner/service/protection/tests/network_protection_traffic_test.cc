// Real traffic through the protections: a client namespace behind the filters, an "internet"
// namespace with echo servers, and a direct link to the server namespace standing in for the
// tunnel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/lab_socket.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/protection/network_protection.h"
#include "windows/runner/service/protection/testing/network_protection_lab.h"

namespace kivovpn::protection {
namespace {

using platform::LabProtocol;
using platform::LabTrip;
using platform::NetworkLab;

// Neither of the two DNS ports the tests use (53 and 853), so trips to it show how ordinary
// traffic fares, apart from what DNS protection does.
constexpr uint16_t kEchoPort = 7070;
// Waits up to ten seconds for a file that a child makes.
bool WaitForFile(const std::filesystem::path& path) {
  // 200 rounds of 50 ms give the ten seconds. The file is checked before each sleep, so one that
  // is already there costs no wait.
  for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The loop ends either because the file came or because the rounds ran out, so the file is
  // looked for once more. One made during the last sleep still counts.
  return std::filesystem::exists(path);
}

// The desktop client's stand-in (protection_test_client) in the lab's client namespace, as the
// owner's account, asked for round trips through request and reply files in `dir`.
class LabClient {
 public:
  // The order in the command matters: entering the namespace takes privileges that the child no
  // longer has once setpriv has switched it to the owner's account. `dir` must be writable by that
  // account, since the client makes its files there.
  LabClient(const std::string& ns, std::filesystem::path dir) : dir_(std::move(dir)) {
    const std::string uid = std::to_string(kOwnerUid);
    child_ = platform::StartLabCommand({"ip", "netns", "exec", ns, "setpriv", "--reuid=" + uid,
                                        "--regid=" + uid, "--clear-groups",
                                        KIVOVPN_PROTECTION_CLIENT, "serve", dir_.string()});
    // The marker file shows that the client itself is running, not just the launching command. It
    // stays false when the command did not start or the marker did not come in time, and Exit then
    // takes the other way out.
    started_ = child_ && WaitForFile(dir_ / "started");
  }
  ~LabClient() { Exit(); }

  bool Started() const { return started_; }
  // Only for a client that started and has not been through Exit, which drops the child this reads
  // from.
  uint32_t Pid() const { return child_->Pid(); }

  // Each line run by the client at once; whether each round trip came back is as expected.
  void ExpectTrips(const std::vector<std::pair<std::string, bool>>& trips, const char* label) {
    std::string request;
    for (const auto& [line, passes] : trips) request += line + "\n";
    // All lines go out as one request and come back as one reply, so the results are matched to
    // the trips by position alone.
    const std::vector<uint32_t> results = Ask(request);
    // No reply in time gives an empty list, which stops here before the loop could index past its
    // end. The return leaves only this helper; the calling test goes on.
    ASSERT_EQ(results.size(), trips.size()) << label;
    for (size_t i = 0; i < trips.size(); ++i) {
      // Any code other than success counts as not passed, so a refusal and a timeout are alike
      // here. The code is printed to tell them apart.
      EXPECT_EQ(results[i] == platform::kErrorSuccess, trips[i].second)
          << label << ": " << trips[i].first << " gave " << results[i];
    }
  }

  // Can be called more than once: the first call drops the child, and later ones, the destructor's
  // included, return at once. A client that never reported itself started may not be reading
  // requests, so it is killed; joining it after a mere request could wait without end.
  void Exit() {
    if (!child_) return;
    if (started_) {
      Ask("exit\n");
    } else {
      child_->Kill();
    }
    child_->Join();
    child_.reset();
  }

 private:
  std::vector<uint32_t> Ask(const std::string& request) {
    // Each request has its own number, so a reply is never taken for that of an earlier request.
    // The first one is written as "request.1.part", renamed to "request.1" and answered in
    // "reply.1".
    const std::string n = std::to_string(++requests_);
    const std::filesystem::path part = dir_ / ("request." + n + ".part");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the rename. The rename within one directory then shows the client the whole request or
    // nothing.
    std::ofstream(part) << request;
    std::filesystem::rename(part, dir_ / ("request." + n));
    std::vector<uint32_t> results;
    // No reply is awaited for "exit", as the caller joins the child instead. For other requests an
    // empty result means that no reply came in time.
    if (request == "exit\n" || !WaitForFile(dir_ / ("reply." + n))) return results;
    std::ifstream reply(dir_ / ("reply." + n));
    for (uint32_t code = 0; reply >> code;) results.push_back(code);
    return results;
  }

  std::filesystem::path dir_;
  std::unique_ptr<platform::TestChild> child_;
  bool started_ = false;
  int requests_ = 0;
};

// Whether a datagram that the internet namespace sends first, to a port of the client with no flow
// before it, reaches a UDP socket bound there by the calling thread (in the client namespace),
// with or without the service's mark.
bool HeardFromOutside(const NetworkLab& lab, bool ipv6, std::optional<uint32_t> mark) {
  // Different from the echo port, so no echo server takes part in what this socket hears.
  constexpr uint16_t kPort = 7090;
  // A socket belongs to the network namespace its thread is in when it is made, so the caller must
  // already be in the client namespace.
  platform::UniqueHandle socket(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  // The mark goes on before the bind, so no datagram can reach the bound port while the socket is
  // still unmarked.
  if (mark && setsockopt(socket.Get(), SOL_SOCKET, SO_MARK, &*mark, sizeof *mark) != 0) {
    return false;
  }
  // The address is left zero, which is the wildcard: the socket takes datagrams for any local
  // address, and only the port has to match.
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_port = htons(kPort);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kPort);
  const bool bound =
      ipv6 ? bind(socket.Get(), reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0
           : bind(socket.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  if (!bound) return false;
  const std::string to = std::string(ipv6 ? NetworkLab::kClientAddress6
                                          : NetworkLab::kClientAddress) + "/" +
                         std::to_string(kPort);
  // Three tries a second apart: one lost datagram must not pass for a block.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Bash opens /dev/udp/address/port by itself, so the peer needs no other tool. The command's
    // own result is not used; only arrival at the socket counts.
    platform::RunLabCommand(
        {"ip", "netns", "exec", lab.internet(), "bash", "-c", "echo peer >/dev/udp/" + to});
    pollfd ready{};
    ready.fd = socket.Get();
    ready.events = POLLIN;
    // Waits up to a second for something to read. A datagram that arrives ends the function at
    // once, while silence takes all three tries, about three seconds.
    if (poll(&ready, 1, 1000) == 1) return true;
  }
  return false;
}

struct Expected {
  LabTrip trip;
  bool passes;
  const char* what;
};

// Each test gets its own lab, made in SetUp, so filters that one test leaves in a namespace cannot
// change the results of another.
class ProtectionTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    lab_ = NetworkLab::Create({.ipv6 = true, .tunnel_link = true}, reason);
    // The return ends SetUp before `lab_`, which is null here, is used.
    if (!lab_) return platform::MissingPrerequisite("no network lab here: " + reason);
    // The DNS ports get echo servers too. Without them a trip to 53 or 853 would fail with no
    // filter at all, and a case that expects a block would prove nothing.
    ASSERT_EQ(StartLabEchoes(*lab_, {kEchoPort, 53, 853}, kEchoPort, echoes_),
              platform::kErrorSuccess);
  }

  // Runs the trips from the client namespace and compares by position. Any failure code counts as
  // not passed, and a mismatch is reported without stopping the remaining cases.
  void ExpectTrips(const std::vector<Expected>& cases, const std::string& label) {
    std::vector<LabTrip> trips;
    for (const auto& c : cases) trips.push_back(c.trip);
    const auto results = RunTrips(lab_->client(), trips);
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(results[i] == platform::kErrorSuccess, cases[i].passes)
          << label << ": " << cases[i].what << " gave " << results[i];
    }
  }

  std::unique_ptr<NetworkLab> lab_;
  // Declared after the lab so that it is destroyed first: the echo servers end while their
  // namespace's owner still exists.
  std::vector<std::unique_ptr<platform::LabEchoServer>> echoes_;
};

// Goes from open traffic to the prepared policy, then changes the group's membership and the group
// permit one at a time, and ends with traffic open again. Each step changes one thing, so a
// changed result points to it.
TEST_F(ProtectionTraffic, PreparedKillSwitchLetsOnlyTheServiceAndTheMovedClientProcessOut) {
  const std::string in = NetworkLab::kInternetAddress;
  const std::string in6 = NetworkLab::kInternetAddress6;
  const auto tunnel = NetworkLab::kServerTunnelAddress;
  // Before any filter the lab carries all of it.
  ExpectTrips({{Trip(LabProtocol::kTcp, in.c_str(), kEchoPort), true, "tcp"},
               {Trip(LabProtocol::kUdp, in6.c_str(), kEchoPort), true, "udp ipv6"}},
              "no filter");
  const LabProgramGroup group = MakeLabProgramGroup();
  ASSERT_TRUE(group);
  platform::TempRoot root;
  ASSERT_TRUE(root.MakeUserHome(kOwnerUid));
  // Declared after the group and the temporary root, so on an early return the client is ended
  // first, while its directory and its group still exist.
  LabClient client(lab_->client(), root.paths().UserHome(kOwnerUid));
  ASSERT_TRUE(client.Started());
  uint32_t error = 0;
  const auto process = platform::ProcessRef::Open(client.Pid(), error);
  ASSERT_TRUE(process);
  // The client joins before any filter exists. The trips that follow show that membership alone
  // hinders neither the client nor what it starts.
  ASSERT_EQ(group->Admit(*process), platform::kErrorSuccess);
  const std::string port = std::to_string(kEchoPort);
  client.ExpectTrips(
      {{"self tcp " + in + " " + port, true}, {"child tcp " + in + " " + port, true}}, "no filter");
  // Checks inside this function are EXPECT and not ASSERT, because a fatal assertion returns
  // without a value and the function must return a code. Policy failures are therefore recorded by
  // the checks themselves, not in `done`.
  const uint32_t done = InNamespace(lab_->client(), [&] {
    NetworkProtection protection(LabEnvironment(service::ProcessMode::kBroker));
    EXPECT_TRUE(protection.BindOwner(kOwnerSid));
    EXPECT_TRUE(protection.SetClientApplication(kClientProgram));
    // The owner, the program and the group are all set before Prepare, and the trips below expect
    // the first policy applied to let the grouped client through.
    protection.SetClientGroup(group->match());
    EXPECT_TRUE(protection.Prepare(VpnProtocol::kWireGuard, {}));
    // The same destinations are tried plain, under the owner's account and with the service's
    // mark. Only the marked ones pass, so neither the account nor the destination is what opens
    // the way.
    ExpectTrips(
        {
            {Trip(LabProtocol::kTcp, in.c_str(), kEchoPort), false, "tcp"},
            {Trip(LabProtocol::kUdp, in.c_str(), kEchoPort), false, "udp"},
            {Trip(LabProtocol::kTcp, in.c_str(), 853), false, "dns tcp 853"},
            {Trip(LabProtocol::kTcp, tunnel, kEchoPort), false, "tunnel link before a tunnel"},
            // Another process of the client's own account: the permit is not its account's.
            {AsUid(Trip(LabProtocol::kTcp, in.c_str(), kEchoPort), kOwnerUid), false,
             "account tcp"},
            {AsUid(Trip(LabProtocol::kUdp, in.c_str(), kEchoPort), kOwnerUid), false,
             "account udp"},
            {AsUid(Trip(LabProtocol::kUdp, in.c_str(), 53), kOwnerUid), false, "account dns"},
            {AsUid(Trip(LabProtocol::kTcp, in6.c_str(), kEchoPort), kOwnerUid), false,
             "account tcp ipv6"},
            {AsUid(Trip(LabProtocol::kUdp, in6.c_str(), kEchoPort), kOwnerUid), false,
             "account udp ipv6"},
            {Marked(Trip(LabProtocol::kTcp, in.c_str(), kEchoPort)), true, "service tcp"},
            {Marked(Trip(LabProtocol::kUdp, in.c_str(), 53)), true, "service dns"},
            {Marked(Trip(LabProtocol::kTcp, in6.c_str(), kEchoPort)), true, "service ipv6"},
        },
        "prepared");
    // The client process in the group passes; what it starts through its launcher does not.
    const std::vector<std::pair<std::string, bool>> kClientTrips = {
        {"self tcp " + in + " " + port, true},        {"self udp " + in + " " + port, true},
        {"self udp " + in + " 53", true},             {"self tcp " + in + " 853", true},
        {"self tcp " + in6 + " " + port, true},       {"self udp " + in6 + " " + port, true},
        {"child tcp " + in + " " + port, false},      {"child udp " + in + " 53", false},
        {"child tcp " + in6 + " " + port, false},
    };
    // Asked of the running client, so "self" trips come from the very process that was admitted.
    // The "child" trips passed before the filters, so their failure now is the policy's doing.
    client.ExpectTrips(kClientTrips, "in the group");
    const std::string tcp = "self tcp " + in + " " + port;
    // Moved out (the client's release when the owner changes), it is one more process of its
    // account; moved back in it passes again; with the group withdrawn the permit goes.
    EXPECT_EQ(group->Vacate(), platform::kErrorSuccess);
    // Confirms that the process is really out, so that the blocked trip that follows can be put
    // down to membership.
    EXPECT_FALSE(group->Contains(*process));
    client.ExpectTrips({{tcp, false}}, "moved out");
    EXPECT_EQ(group->Admit(*process), platform::kErrorSuccess);
    client.ExpectTrips({{tcp, true}}, "moved back");
    // The process is still in the group here, moved back just above. The block that follows thus
    // comes from the missing permit and not from lost membership.
    protection.ClearClientGroup();
    // Withdrawing the group must leave a policy that still verifies: the permit goes, but the rest
    // of the kill switch stays in force.
    EXPECT_TRUE(protection.IsPolicyVerified());
    client.ExpectTrips({{tcp, false}}, "group withdrawn");
    EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard));
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
  // Runs after the protection object is gone. The plain trip that was blocked under the policy
  // must pass again, so Remove left no block behind.
  ExpectTrips({{Trip(LabProtocol::kTcp, in.c_str(), kEchoPort), true, "tcp after removal"}},
              "removed");
  // The client's end takes it out of the group.
  client.Exit();
  // Starts with an entry so that an empty list at the end can only come from ListMembers having
  // replaced it. Exit has joined the child by now, so its process is gone before the group is
  // listed.
  std::vector<uint32_t> members{0};
  EXPECT_EQ(group->ListMembers(members), platform::kErrorSuccess);
  EXPECT_TRUE(members.empty());
}

TEST_F(ProtectionTraffic, TunnelPhasePassesTheTunnelAndBlocksWhatEachSwitchSays) {
  // Five of the eight combinations are enough. With the kill switch on, every trip outside the
  // tunnel is expected to fail whatever the other two switches say, so one such row covers them;
  // the four with it off are all here.
  constexpr NetworkProtectionSettings kCombinations[] = {
      {true, true, true},   {false, true, true},   {false, true, false},
      {false, false, true}, {false, false, false},
  };
  const auto in = NetworkLab::kInternetAddress;
  const auto tunnel = NetworkLab::kServerTunnelAddress;
  const uint32_t done = InNamespace(lab_->client(), [&] {
    // Looked up inside the namespace, because interface indexes are particular to a network
    // namespace. ActivateTunnel is given the index, not the name.
    platform::NetworkLink link;
    EXPECT_EQ(LinkByName(lab_->client_tunnel_link(), link), platform::kErrorSuccess);
    NetworkProtection protection(LabEnvironment(service::ProcessMode::kBroker));
    EXPECT_TRUE(protection.BindOwner(kOwnerSid));
    EXPECT_TRUE(protection.SetClientApplication(kClientProgram));
    for (const auto& s : kCombinations) {
      const std::string label = "kill switch " + std::to_string(s.kill_switch) + " dns " +
                                std::to_string(s.dns_protection) + " webrtc " +
                                std::to_string(s.web_rtc_protection);
      // Prepare and ActivateTunnel get the same settings, in that order, and Remove at the end of
      // the round takes the policy away, so each combination starts afresh.
      EXPECT_TRUE(protection.Prepare(VpnProtocol::kOpenVpn, s)) << label;
      EXPECT_TRUE(protection.ActivateTunnel(VpnProtocol::kOpenVpn, link.index, s)) << label;
      EXPECT_TRUE(protection.IsTunnelPhaseActive(VpnProtocol::kOpenVpn)) << label;
      // The most a plain trip outside the tunnel can hope for; the DNS and WebRTC switches only
      // narrow it further.
      const bool open = !s.kill_switch;
      // With the kill switch off and only WebRTC protection on, TCP to 7070 and 53 passes while
      // UDP to 7070 and 853 fails. With only DNS protection on, UDP to 7070 passes and both DNS
      // trips fail. UDP to 853 falls under both switches, so it needs both off. IPv6 outside the
      // tunnel is expected to fail even with all three off, while IPv6 through the tunnel passes.
      ExpectTrips(
          {
              {Trip(LabProtocol::kTcp, tunnel, kEchoPort), true, "tunnel tcp"},
              {Trip(LabProtocol::kUdp, tunnel, kEchoPort), true, "tunnel udp"},
              {Trip(LabProtocol::kTcp, NetworkLab::kServerTunnelAddress6, kEchoPort), true,
               "tunnel ipv6"},
              {Trip(LabProtocol::kTcp, in, kEchoPort), open, "tcp"},
              {Trip(LabProtocol::kUdp, in, kEchoPort), open && !s.web_rtc_protection, "udp"},
              {Trip(LabProtocol::kTcp, in, 53), open && !s.dns_protection, "dns tcp 53"},
              {Trip(LabProtocol::kUdp, in, 853), open && !s.dns_protection && !s.web_rtc_protection,
               "dns udp 853"},
              {Trip(LabProtocol::kTcp, NetworkLab::kInternetAddress6, kEchoPort), false,
               "ipv6 outside the tunnel"},
              // The tunnel replaced the client's permits.
              {AsUid(Trip(LabProtocol::kTcp, in, kEchoPort), kOwnerUid), open, "client account"},
          },
          label);
      EXPECT_TRUE(protection.Remove(VpnProtocol::kOpenVpn)) << label;
    }
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

// A peer may speak first (a WireGuard peer's handshake, or its next packet once the connection's
// entry expired): the service's marked socket hears it whatever blocks the switches add, and no
// other socket does.
TEST_F(ProtectionTraffic, TheServicesSocketHearsAPeerThatSpeaksFirstInEveryPhase) {
  // Held as an optional so that the same helper takes either the mark or nullopt for a plain
  // socket.
  const std::optional<uint32_t> kMark = platform::kFilterPermitMark;
  const uint32_t done = InNamespace(lab_->client(), [&] {
    platform::NetworkLink link;
    EXPECT_EQ(LinkByName(lab_->client_tunnel_link(), link), platform::kErrorSuccess);
    NetworkProtection protection(LabEnvironment(service::ProcessMode::kBroker));
    EXPECT_TRUE(protection.BindOwner(kOwnerSid));
    // The other two switches stay on in both rounds, so the marked socket is tried against their
    // blocks with and without the kill switch.
    for (const bool kill_switch : {true, false}) {
      const NetworkProtectionSettings settings{kill_switch, true, true};
      const std::string label = kill_switch ? "kill switch on" : "kill switch off";
      EXPECT_TRUE(protection.Prepare(VpnProtocol::kWireGuard, settings)) << label;
      // The helper makes its socket in the calling thread, so it has to be called from inside this
      // function, which runs in the client namespace.
      EXPECT_TRUE(HeardFromOutside(*lab_, false, kMark)) << label << ", prepared";
      EXPECT_TRUE(HeardFromOutside(*lab_, true, kMark)) << label << ", prepared, ipv6";
      EXPECT_TRUE(protection.ActivateTunnel(VpnProtocol::kWireGuard, link.index, settings))
          << label;
      EXPECT_TRUE(HeardFromOutside(*lab_, false, kMark)) << label << ", tunnel";
      // The unmarked socket must hear nothing even in the round with the kill switch off. Each of
      // these two checks takes about three seconds when it holds, as every try has to run out.
      EXPECT_FALSE(HeardFromOutside(*lab_, false, std::nullopt)) << label << ", unmarked";
      EXPECT_FALSE(HeardFromOutside(*lab_, true, std::nullopt)) << label << ", unmarked ipv6";
      EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard)) << label;
    }
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

// Damages the rules from outside with nft, behind the protection object's back, then expects the
// check to notice and RevertToPrepared to mend it. Both damages run against one object, so the
// second also shows that a repaired policy can be damaged and repaired again.
TEST_F(ProtectionTraffic, OutsideDamageToTheHookedChainsIsSeenAndUndone) {
  const LabTrip tcp = Trip(LabProtocol::kTcp, NetworkLab::kInternetAddress, kEchoPort);
  const std::string ns = lab_->client();
  // Each damage as the nft commands that do it; a round trip needs both directions open.
  struct Damage {
    // A function and not a ready list, because rule handles exist only once the policy is loaded
    // and may differ after a repair. It is called just before the damage is done.
    std::function<std::vector<std::vector<std::string>>()> nft;
    const char* what;
  };
  // nft deletes a single rule by its handle, so the handle is first found by the rule's text: for
  // "outbound" that is "jump outbound_rules".
  const auto delete_jump = [&](const std::string& chain) {
    const std::string handle = ListedRuleHandle(ns, chain, "jump " + chain + "_rules");
    return std::vector<std::string>{"delete", "rule", "inet", "kivovpn", chain, "handle", handle};
  };
  const Damage kDamage[] = {
      {[&] {
         // Both handles are read before either rule is deleted. That is fine, since deleting one
         // rule does not renumber the others.
         return std::vector{delete_jump("outbound"), delete_jump("inbound")};
       },
       "jumps deleted"},
      {[] {
         // Flushing removes the rules but leaves the table and its chains, so a check that only
         // looked for the chains would find them still there.
         return std::vector<std::vector<std::string>>{{"flush", "table", "inet", "kivovpn"}};
       },
       "table flushed"},
  };
  const uint32_t done = InNamespace(ns, [&] {
    NetworkProtection protection(LabEnvironment(service::ProcessMode::kBroker));
    EXPECT_TRUE(protection.BindOwner(kOwnerSid));
    EXPECT_TRUE(protection.Prepare(VpnProtocol::kWireGuard, {}));
    // Reverting an intact policy with no tunnel active must succeed too, so the call does not
    // depend on there being something to undo.
    EXPECT_TRUE(protection.RevertToPrepared());
    for (const auto& damage : kDamage) {
      for (auto& command : damage.nft()) {
        EXPECT_EQ(Nft(ns, std::move(command)), platform::kErrorSuccess) << damage.what;
      }
      // The damage is real: traffic leaves.
      ExpectTrips({{tcp, true, "tcp after the damage"}}, damage.what);
      // Asked before the repair, as RevertToPrepared would otherwise hide whether the damage had
      // been noticed.
      EXPECT_FALSE(protection.IsPolicyVerified()) << damage.what;
      EXPECT_TRUE(protection.RevertToPrepared()) << damage.what;
      EXPECT_TRUE(protection.IsPolicyVerified()) << damage.what;
      // The marked trip shows that the repair brought back the permits as well as the block; a
      // policy that cut everything would pass the first case alone.
      ExpectTrips({{tcp, false, "tcp after the repair"},
                   {Marked(tcp), true, "service tcp after the repair"}},
                  damage.what);
    }
    EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard));
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

// Checks that an established flow does not outlive its phase. Trips that open a new flow each time
// could not show this, so one socket is kept open while the policy changes under it.
TEST_F(ProtectionTraffic, AFlowOpenedInTheTunnelPhaseStopsWhenThePhaseEnds) {
  platform::TempRoot root;
  const auto& dir = root.path();
  // One flow held across the phases: an echo before, and one attempt after the signal. It is UDP,
  // as the lab's TCP echo closes after one byte; the connection mark is kept the same way.
  const std::string script =
      "exec 3<>/dev/udp/$2/$3 || exit 1\n"
      "printf a >&3; IFS= read -r -t 3 -N 1 x <&3 && : > \"$1/before\"\n"
      ": > \"$1/open\"\n"
      "for i in $(seq 200); do [ -e \"$1/go\" ] && break; sleep 0.05; done\n"
      "printf b >&3; IFS= read -r -t 2 -N 1 y <&3 && : > \"$1/after\"\n"
      ": > \"$1/done\"\n";
  const uint32_t done = InNamespace(lab_->client(), [&] {
    platform::NetworkLink link;
    EXPECT_EQ(LinkByName(lab_->client_tunnel_link(), link), platform::kErrorSuccess);
    NetworkProtection protection(LabEnvironment(service::ProcessMode::kBroker));
    EXPECT_TRUE(protection.BindOwner(kOwnerSid));
    EXPECT_TRUE(protection.Prepare(VpnProtocol::kOpenVpn, {}));
    EXPECT_TRUE(protection.ActivateTunnel(VpnProtocol::kOpenVpn, link.index, {}));
    // The second "bash" only fills $0, so the directory, the address and the port arrive as $1, $2
    // and $3.
    auto flow = platform::StartLabCommand(
        {"ip", "netns", "exec", lab_->client(), "bash", "-c", script, "bash", dir.string(),
         NetworkLab::kServerTunnelAddress, std::to_string(kEchoPort)});
    // "open" is made whether or not the first echo came back, while "before" is made only if it
    // did. A lost echo therefore shows up in the next check and not as a ten-second wait here.
    EXPECT_TRUE(flow && WaitForFile(dir / "open"));
    EXPECT_TRUE(std::filesystem::exists(dir / "before")) << "the flow in the tunnel phase";
    EXPECT_TRUE(protection.RevertToPrepared());
    // Must come after the revert: the script sends its second datagram as soon as it sees "go",
    // and in the tunnel phase that one could still pass. The script looks for it for about ten
    // seconds.
    std::ofstream(dir / "go").close();
    // "done" comes whatever the second echo did, after a wait of at most two seconds for it. Only
    // then does the absence of "after" mean that no echo arrived, and not that the script was
    // still waiting.
    EXPECT_TRUE(WaitForFile(dir / "done"));
    if (flow) flow->Join();
    EXPECT_FALSE(std::filesystem::exists(dir / "after")) << "the flow after the tunnel phase";
    EXPECT_TRUE(protection.Remove(VpnProtocol::kOpenVpn));
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

}  // namespace
}  // namespace kivovpn::protection
