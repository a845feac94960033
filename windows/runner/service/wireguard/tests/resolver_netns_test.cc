// The resolver in the lab's client namespace against scripted DNS servers in its server
// namespace: real UDP and TCP exchanges, sockets pinned to the client's links, the adapter-DNS
// store and the host name setting of a private machine root.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/common/account_service/api_host_name.h"
#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/adapter_dns_servers.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/testing/lab_socket.h"
#include "windows/runner/platform/network/testing/namespace_links.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/wireguard/dns_query.h"
#include "windows/runner/service/wireguard/resolve_host_addresses.h"
#include "windows/runner/service/wireguard/testing/dns_message_builder.h"
#include "windows/runner/service/wireguard/testing/scripted_dns_server.h"

namespace kivovpn::wireguard {
namespace {

using platform::kErrorSuccess;
using Strings = std::vector<std::string>;

// Runs ResolveHostAddresses over real sockets: scripted DNS servers listen in the lab's server
// namespace and the resolver runs on a thread in the client namespace. SetUp() builds the lab,
// adds the server addresses and finds the index of the client's two links. A test then starts
// servers with Serve(), pins them to a link with On() and calls Resolve(). The scripts decide each
// reply and the servers record what they were asked, so the tests check both the addresses found
// and the exact queries sent.
constexpr char kHost[] = "vpn.lab.test";
// Shared by the echo servers and the probes sent to them, so both sides have to use this constant.
constexpr uint16_t kEchoPort = 7;
// Extra server addresses on the server namespace's loopback, reached through the lab's routes.
constexpr const char* kServerAddresses[] = {"198.18.2.11", "198.18.2.12", "198.18.2.13"};

// Answers with those of `addresses` that fit the asked type (IPv4 for A, IPv6 for AAAA).
ScriptedDnsReply AddressReply(const ReceivedDnsQuery& query, const Strings& addresses) {
  // Id, name and type are copied from the query, so the reply passes the resolver's header and
  // question checks.
  auto reply = DnsMessageBuilder::Reply(query.id, query.name, query.type);
  for (const auto& text : addresses) {
    const auto address = platform::ParseIpAddress(text);
    if (!address) continue;
    // An address of the other family is left out. If nothing fits, the reply is valid but empty,
    // which the resolver treats as a reason to ask the next server.
    if (address->family == platform::IpFamily::kIpv4 && query.type == kDnsTypeA) {
      reply.A(query.name, text);
    }
    if (address->family == platform::IpFamily::kIpv6 && query.type == kDnsTypeAaaa) {
      reply.Aaaa(query.name, text);
    }
  }
  // The second field is a TCP length that a script can set itself, as the test of bad exchanges
  // does; here it stays unset.
  return {reply.Build(), std::nullopt};
}

DnsScript Answering(Strings addresses) {
  // The list is captured by value because the server runs the script after this function has
  // returned.
  return [addresses](const ReceivedDnsQuery& query) { return AddressReply(query, addresses); };
}

DnsScript Silent() {
  // A reply with no message in it: the query is recorded but not answered, so the resolver has to
  // wait out its time for the exchange.
  return [](const ReceivedDnsQuery&) { return ScriptedDnsReply{}; };
}

// "udp A vpn.lab.test" for each query.
Strings Describe(const std::vector<ReceivedDnsQuery>& queries) {
  // The queries keep their order, so a comparison also proves which type came first and when TCP
  // was used.
  Strings out;
  for (const auto& q : queries) {
    out.push_back(std::string(q.transport == DnsTransport::kUdp ? "udp " : "tcp ") +
                  (q.type == kDnsTypeA      ? "A "
                   : q.type == kDnsTypeAaaa ? "AAAA "
                                            : "? ") +
                  q.name);
  }
  return out;
}

// Holds the lab, the servers running in it and the link indexes. Each test gets its own lab, so no
// address, route or filter carries over.
class ResolverLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    lab_ = platform::NetworkLab::Create({.ipv6 = true, .tunnel_link = true}, reason);
    // Without a lab the setup ends here, before lab_ is used.
    if (!lab_) return platform::MissingPrerequisite("no network lab here: " + reason);
    // The addresses must exist in the server namespace before Serve() can start a server on one of
    // them.
    for (const char* address : kServerAddresses) {
      ASSERT_EQ(platform::IpInNamespace(lab_->server(),
                                        {"addr", "add", std::string(address) + "/32", "dev", "lo"}),
                kErrorSuccess);
    }
    // Interfaces and their indexes belong to a network namespace, so the lookup has to run inside
    // the client's.
    ASSERT_TRUE(platform::RunInNamespaceThread(lab_->client(), [&] {
      uint32_t error = kErrorSuccess;
      auto interfaces = platform::NetworkInterfaces::Open(error);
      std::vector<platform::UnicastAddress> addresses;
      platform::NetworkLink tunnel;
      if (!interfaces || interfaces->ListUnicastAddresses(addresses) != kErrorSuccess ||
          interfaces->LinkByName(lab_->client_tunnel_link(), tunnel) != kErrorSuccess) {
        // Leaves only the lambda; the indexes stay 0 and the checks after the thread turn that
        // into a failure.
        return;
      }
      for (const auto& row : addresses) {
        // The ordinary link is recognised by the address it carries, the tunnel link by its name.
        if (row.address.address ==
            *platform::ParseIpAddress(platform::NetworkLab::kClientAddress)) {
          client_link_ = row.interface_index;
        }
      }
      tunnel_link_ = tunnel.index;
    }));
    ASSERT_NE(client_link_, 0u);
    ASSERT_NE(tunnel_link_, 0u);
  }

  // IPv6 between client and server works only once the routers' link-local addresses have
  // passed duplicate address detection, a second or two after the lab is up.
  void WaitForIpv6Path() {
    uint32_t error = kErrorSuccess;
    auto echo = platform::LabEchoServer::Start(lab_->server(), kEchoPort, error);
    ASSERT_NE(echo, nullptr) << error;
    uint32_t trip = platform::kErrorTimeout;
    // The trip starts as a timeout so that the loop is entered, and it stops at the first probe
    // that gets through. Each of the at most ten probes waits up to a second.
    for (int attempt = 0; attempt < 10 && trip != kErrorSuccess; ++attempt) {
      platform::LabTrip probe;
      probe.address = platform::NetworkLab::kServerAddress6;
      probe.port = kEchoPort;
      probe.bound = std::chrono::milliseconds(1000);
      ASSERT_TRUE(platform::RunInNamespaceThread(lab_->client(),
                                                 [&] { trip = platform::LabRoundTrip(probe); }));
    }
    // Fails here, with the error of the last probe, before an IPv6 test could blame the resolver
    // for a path that is not ready.
    ASSERT_EQ(trip, kErrorSuccess);
  }

  // The reference stays valid while more servers are added, because the vector holds pointers, but
  // it ends with servers_.clear(). Tests that clear the list must take new references.
  ScriptedDnsServer& Serve(const std::string& address, DnsScript script) {
    uint32_t error = kErrorSuccess;
    servers_.push_back(ScriptedDnsServer::Start(lab_->server(), address, std::move(script), error));
    EXPECT_NE(servers_.back(), nullptr) << address << ": " << error;
    return *servers_.back();
  }

  // The interface index is what pins the query to a link; the address alone would leave the choice
  // to the routing table.
  DnsServer On(uint32_t link, const std::string& address) const {
    DnsServer server;
    server.address.address = *platform::ParseIpAddress(address);
    server.interface_index = link;
    return server;
  }

  // Resolves from a thread in the client namespace, asking exactly these servers.
  bool Resolve(const std::vector<DnsServer>& servers, DnsAddressScope scope, Strings& addresses,
               uint64_t caller_deadline = 0, std::string_view host = kHost) {
    // Only the server list is replaced. The clock and the random source stay as the environment
    // sets them up, so deadlines run in real time.
    DnsResolverEnvironment environment;
    environment.collect_servers = [servers] { return servers; };
    bool resolved = false;
    EXPECT_TRUE(platform::RunInNamespaceThread(lab_->client(), [&] {
      resolved = ResolveHostAddresses(environment, host, scope, caller_deadline, addresses);
    }));
    return resolved;
  }

  std::unique_ptr<platform::NetworkLab> lab_;
  // Declared after lab_ and therefore destroyed before it, so the servers stop while their
  // namespace still exists.
  std::vector<std::unique_ptr<ScriptedDnsServer>> servers_;
  uint32_t client_link_ = 0;
  uint32_t tunnel_link_ = 0;
};

TEST_F(ResolverLab, ATruncatedAnswerIsAskedAgainOverTcpOnIpv4AndIpv6) {
  // Needed for the second round, which reaches the server by its IPv6 address.
  WaitForIpv6Path();
  for (const std::string server_address : {"198.18.2.11", platform::NetworkLab::kServerAddress6}) {
    // Ends the previous round's server, so the queries counted below belong to one address only.
    servers_.clear();
    auto& server = Serve(server_address, [](const ReceivedDnsQuery& query) {
      // The UDP reply has the TC bit 0x0200 set in 0x8380 and carries no address, so the addresses
      // can only have come over TCP.
      if (query.transport == DnsTransport::kUdp) {
        return ScriptedDnsReply{
            DnsMessageBuilder::Reply(query.id, query.name, query.type).Flags(0x8380).Build(),
            std::nullopt};
      }
      return AddressReply(query, {"198.18.7.1", "2001:db8:7::1"});
    });
    Strings addresses;
    EXPECT_TRUE(
        Resolve({On(client_link_, server_address)}, DnsAddressScope::kAnyUnicast, addresses));
    EXPECT_EQ(addresses, (Strings{"198.18.7.1", "2001:db8:7::1"})) << server_address;
    // Each type finishes its TCP retry before the next type is asked, and AAAA tries UDP first
    // again.
    EXPECT_EQ(Describe(server.Queries()),
              (Strings{"udp A vpn.lab.test", "tcp A vpn.lab.test", "udp AAAA vpn.lab.test",
                       "tcp AAAA vpn.lab.test"}))
        << server_address;
  }
}

// Each row spoils the first server's reply in one way. The resolution must still succeed through
// the second server, without taking anything from the first.
TEST_F(ResolverLab, ABadExchangeOrReplyMovesOnToTheNextServer) {
  const auto header = [](const ReceivedDnsQuery& q) {
    return DnsMessageBuilder::Reply(q.id, q.name, q.type);
  };
  // Makes the UDP reply truncated to bring the resolver to TCP, where the given message is sent
  // under the given length.
  const auto truncated_then = [header](std::vector<uint8_t> tcp_message,
                                       std::optional<uint16_t> tcp_length) -> DnsScript {
    // Captured by copy, since the script outlives the parameters it was built from.
    return [=](const ReceivedDnsQuery& q) {
      if (q.transport == DnsTransport::kUdp)
        return ScriptedDnsReply{header(q).Flags(0x8380).Build(), {}};
      return ScriptedDnsReply{tcp_message, tcp_length};
    };
  };
  struct Case {
    const char* what;
    DnsScript script;
  };
  const std::vector<uint8_t> twelve(12, 0);
  // The two TCP lengths lie just outside the accepted range: 11 is one below the 12 bytes of a
  // header, and 8193 is one above the largest message.
  const Case cases[] = {
      {"TCP length 11", truncated_then(twelve, 11)},
      {"TCP length 8193", truncated_then(std::vector<uint8_t>(8193, 0), 8193)},
      {"wrong id",
       [header](const ReceivedDnsQuery& q) {
         return ScriptedDnsReply{header(q).Id(q.id ^ 1).A(q.name, "198.18.9.9").Build(), {}};
       }},
      {"RCODE 2",
       [header](const ReceivedDnsQuery& q) {
         return ScriptedDnsReply{header(q).Flags(0x8182).A(q.name, "198.18.9.9").Build(), {}};
       }},
      {"two questions",
       [header](const ReceivedDnsQuery& q) {
         return ScriptedDnsReply{header(q).Question(q.name, q.type).A(q.name, "198.18.9.9").Build(),
                                 {}};
       }},
      {"129 answers",
       [header](const ReceivedDnsQuery& q) {
         auto reply = header(q);
         // One more than the 128 answers a reply may have.
         for (int i = 0; i < 129; ++i) reply.A(q.name, "198.18.9.9");
         return ScriptedDnsReply{reply.Build(), {}};
       }},
      {"private addresses only",
       Answering({"10.0.0.1", "192.168.1.1", "100.64.0.1", "169.254.1.1", "fd00::1"})},
      {"only a CNAME",
       [header](const ReceivedDnsQuery& q) {
         // The scope below is kPublicOnly, and with it the resolver does not ask for the target
         // but goes to the next server.
         return ScriptedDnsReply{header(q).Cname(q.name, "edge.lab.test").Build(), {}};
       }},
  };
  for (const auto& c : cases) {
    servers_.clear();
    auto& bad = Serve(kServerAddresses[0], c.script);
    auto& good = Serve(kServerAddresses[1], Answering({"198.18.7.1"}));
    Strings addresses;
    EXPECT_TRUE(
        Resolve({On(client_link_, kServerAddresses[0]), On(client_link_, kServerAddresses[1])},
                DnsAddressScope::kPublicOnly, addresses))
        << c.what;
    EXPECT_EQ(addresses, Strings{"198.18.7.1"}) << c.what;
    // Both record types were asked of the first server, and nothing else (no CNAME target).
    Strings asked;
    for (const auto& line : Describe(bad.Queries())) {
      // The rows with a truncated reply also cause TCP queries, which are left out so that one
      // expectation fits all rows.
      if (line.rfind("udp", 0) == 0) asked.push_back(line);
    }
    EXPECT_EQ(asked, (Strings{"udp A vpn.lab.test", "udp AAAA vpn.lab.test"})) << c.what;
    // One query for A and one for AAAA; the good server has no IPv6 address, and its empty AAAA
    // reply does not spoil the result.
    EXPECT_EQ(good.Queries().size(), 2u) << c.what;
  }
}

// With kAnyUnicast a reply that holds only a CNAME leads to a new query for the target at the same
// server. Three things end the chase: an address or a dead end, the eighth query, or a name
// already asked.
TEST_F(ResolverLab, EndpointsFollowCnameTargetsUpToEightQueriesPerType) {
  // vpn -> edge-1 -> edge-2, which has the addresses; AAAA has none anywhere.
  auto& chained = Serve(kServerAddresses[0], [](const ReceivedDnsQuery& q) {
    auto reply = DnsMessageBuilder::Reply(q.id, q.name, q.type);
    // Each reply gives one link only, so the resolver has to send a query for each name instead of
    // finding the chain in one message.
    if (q.name == kHost) reply.Cname(q.name, "edge-1.lab.test");
    if (q.name == "edge-1.lab.test") reply.Cname(q.name, "edge-2.lab.test");
    if (q.name == "edge-2.lab.test" && q.type == kDnsTypeA) reply.A(q.name, "198.18.7.2");
    return ScriptedDnsReply{reply.Build(), {}};
  });
  Strings addresses;
  EXPECT_TRUE(
      Resolve({On(client_link_, kServerAddresses[0])}, DnsAddressScope::kAnyUnicast, addresses));
  EXPECT_EQ(addresses, Strings{"198.18.7.2"});
  // The chase is repeated from the start for AAAA. It ends at edge-2, whose empty reply leaves no
  // further name.
  EXPECT_EQ(
      Describe(chained.Queries()),
      (Strings{"udp A vpn.lab.test", "udp A edge-1.lab.test", "udp A edge-2.lab.test",
               "udp AAAA vpn.lab.test", "udp AAAA edge-1.lab.test", "udp AAAA edge-2.lab.test"}));

  // Endless: each name is a CNAME of the next. Eight queries per type, then the next server.
  servers_.clear();
  auto& endless = Serve(kServerAddresses[0], [](const ReceivedDnsQuery& q) {
    // Every name is new and longer than the last: vpn.lab.test has 12 characters and leads to
    // n12.vpn.lab.test, which has 16 and leads to n16.n12.vpn.lab.test. The eighth name has 40,
    // far below the 253 limit, so only the query count can stop it.
    const std::string next = "n" + std::to_string(q.name.size()) + "." + q.name;
    return ScriptedDnsReply{
        DnsMessageBuilder::Reply(q.id, q.name, q.type).Cname(q.name, next).Build(), {}};
  });
  Serve(kServerAddresses[1], Answering({"198.18.7.3"}));
  EXPECT_TRUE(
      Resolve({On(client_link_, kServerAddresses[0]), On(client_link_, kServerAddresses[1])},
              DnsAddressScope::kAnyUnicast, addresses));
  EXPECT_EQ(addresses, Strings{"198.18.7.3"});
  // Eight queries for A and eight for AAAA.
  EXPECT_EQ(endless.Queries().size(), 16u);

  // A loop across replies (a -> b, b -> a) ends when a name comes round again.
  servers_.clear();
  auto& looping = Serve(kServerAddresses[0], [](const ReceivedDnsQuery& q) {
    const std::string other = q.name == kHost ? "b.lab.test" : kHost;
    return ScriptedDnsReply{
        DnsMessageBuilder::Reply(q.id, q.name, q.type).Cname(q.name, other).Build(), {}};
  });
  // There is no second server, so the loop ends in a failure and not in an address from elsewhere.
  EXPECT_FALSE(
      Resolve({On(client_link_, kServerAddresses[0])}, DnsAddressScope::kAnyUnicast, addresses));
  EXPECT_EQ(Describe(looping.Queries()), (Strings{"udp A vpn.lab.test", "udp A b.lab.test",
                                                  "udp AAAA vpn.lab.test", "udp AAAA b.lab.test"}));
}

// A server is asked for both types before the choice is made, and the first one with any address
// decides alone: results of different servers are not merged.
TEST_F(ResolverLab, TheFirstServerWithAnAddressAnswersForAllIpv4First) {
  // The first server knows nothing of the name: an empty answer moves on as well.
  auto& empty = Serve(kServerAddresses[0], Answering({}));
  auto& second = Serve(kServerAddresses[1], Answering({"198.18.7.2", "198.18.7.3"}));
  auto& third = Serve(kServerAddresses[2], Answering({"198.18.7.4"}));
  Strings addresses;
  EXPECT_TRUE(Resolve({On(client_link_, kServerAddresses[0]), On(client_link_, kServerAddresses[1]),
                       On(client_link_, kServerAddresses[2])},
                      DnsAddressScope::kPublicOnly, addresses));
  EXPECT_EQ(addresses, (Strings{"198.18.7.2", "198.18.7.3"}));
  // Both types were asked although the first reply was already empty.
  EXPECT_EQ(empty.Queries().size(), 2u);
  EXPECT_EQ(second.Queries().size(), 2u);
  EXPECT_TRUE(third.Queries().empty());

  servers_.clear();
  // The families are mixed on purpose: the result puts IPv4 first and keeps the server's order
  // within each family.
  Serve(kServerAddresses[0], Answering({"2001:db8:7::1", "198.18.7.1", "2001:db8:7::2"}));
  Serve(kServerAddresses[1], Answering({"198.18.7.2"}));
  EXPECT_TRUE(
      Resolve({On(client_link_, kServerAddresses[0]), On(client_link_, kServerAddresses[1])},
              DnsAddressScope::kPublicOnly, addresses));
  EXPECT_EQ(addresses, (Strings{"198.18.7.1", "2001:db8:7::1", "2001:db8:7::2"}));
  EXPECT_TRUE(servers_[1]->Queries().empty());
}

// The A query takes its full second and the AAAA query gets only the 500 ms left of 1500, so the
// server that would answer is not reached.
TEST_F(ResolverLab, TheCallerDeadlineEndsTheResolution) {
  auto& silent = Serve(kServerAddresses[0], Silent());
  auto& answering = Serve(kServerAddresses[1], Answering({"198.18.7.1"}));
  const auto& clock = platform::SystemClock();
  const uint64_t start = clock.NowMs();
  Strings addresses;
  // Two exchanges of a second each with the silent server use it up.
  EXPECT_FALSE(
      Resolve({On(client_link_, kServerAddresses[0]), On(client_link_, kServerAddresses[1])},
              DnsAddressScope::kAnyUnicast, addresses, start + 1500));
  const uint64_t took = clock.NowMs() - start;
  // The lower bound shows that the resolver waited for the silent server, the upper one that it
  // stopped near the deadline; both leave room for scheduling.
  EXPECT_GE(took, 1400u);
  EXPECT_LT(took, 3000u);
  EXPECT_EQ(Describe(silent.Queries()), (Strings{"udp A vpn.lab.test", "udp AAAA vpn.lab.test"}));
  EXPECT_TRUE(answering.Queries().empty());
}

// Three silent servers with two queries of a second each use up the six seconds.
TEST_F(ResolverLab, WithoutAnEarlierCallerDeadlineTheResolutionEndsAfterSixSeconds) {
  std::vector<DnsServer> servers;
  for (const char* address : kServerAddresses) {
    Serve(address, Silent());
    servers.push_back(On(client_link_, address));
  }
  // Would answer at once, so a failed resolution shows that the time limit and not a lack of
  // servers ended it.
  auto& fourth = Serve(platform::NetworkLab::kServerAddress, Answering({"198.18.7.1"}));
  servers.push_back(On(client_link_, platform::NetworkLab::kServerAddress));
  const auto& clock = platform::SystemClock();
  const uint64_t start = clock.NowMs();
  Strings addresses;
  // The caller allows a minute, which does not extend the resolver's own limit: the earlier of the
  // two deadlines counts.
  EXPECT_FALSE(Resolve(servers, DnsAddressScope::kAnyUnicast, addresses, start + 60'000));
  const uint64_t took = clock.NowMs() - start;
  EXPECT_GE(took, 5900u);
  EXPECT_LT(took, 8000u);
  EXPECT_TRUE(fourth.Queries().empty());
}

TEST_F(ResolverLab, QueriesLeaveThroughTheServersAdapterOnly) {
  // The tunnel's server is reached over the tunnel link; pinned to the client's other link, the
  // query cannot get there although the routing table would have found the way.
  auto& tunnel_server =
      Serve(platform::NetworkLab::kServerTunnelAddress, Answering({"198.18.8.1"}));
  Strings addresses;
  EXPECT_FALSE(Resolve({On(client_link_, platform::NetworkLab::kServerTunnelAddress)},
                       DnsAddressScope::kAnyUnicast, addresses));
  // The server has to see nothing: a query that arrived and lost only its reply would fail the
  // resolution too.
  EXPECT_TRUE(tunnel_server.Queries().empty());
  // The same server and address with the other link, so the link alone makes the difference.
  EXPECT_TRUE(Resolve({On(tunnel_link_, platform::NetworkLab::kServerTunnelAddress)},
                      DnsAddressScope::kAnyUnicast, addresses));
  EXPECT_EQ(addresses, Strings{"198.18.8.1"});
}

TEST_F(ResolverLab, QueriesPassTheKillSwitchOverUdpAndTcp) {
  // Truncated over UDP, so that one resolution has to get both kinds of socket past the filter.
  auto& server = Serve(kServerAddresses[0], [](const ReceivedDnsQuery& query) {
    if (query.transport == DnsTransport::kUdp) {
      return ScriptedDnsReply{
          DnsMessageBuilder::Reply(query.id, query.name, query.type).Flags(0x8380).Build(), {}};
    }
    return AddressReply(query, {"198.18.7.1"});
  });
  uint32_t error = kErrorSuccess;
  auto echo = platform::LabEchoServer::Start(lab_->server(), kEchoPort, error);
  ASSERT_NE(echo, nullptr) << error;
  bool resolved = false;
  Strings addresses;
  // Starts as success, so the check at the end fails if the probe was not run.
  uint32_t blocked_trip = kErrorSuccess;
  // The filter, the resolution and the probe share one thread in the client namespace, because the
  // rules have to apply to the traffic being tested.
  ASSERT_TRUE(platform::RunInNamespaceThread(lab_->client(), [&] {
    auto engine = platform::FilterEngine::Open(error);
    ASSERT_NE(engine, nullptr) << error;
    // Everything outside loopback blocked both ways, as the kill switch does.
    platform::FilterBatch batch;
    for (const auto direction :
         {platform::FilterDirection::kOutbound, platform::FilterDirection::kInbound}) {
      platform::FilterRule rule;
      rule.direction = direction;
      rule.action = platform::FilterAction::kBlock;
      rule.name = "kill switch";
      rule.match.not_loopback = true;
      batch.AddRule(rule);
    }
    // The rules must be in force before the first query, or a successful resolution would prove
    // nothing.
    ASSERT_EQ(engine->Commit(batch), kErrorSuccess) << engine->LastErrorText();
    DnsResolverEnvironment environment;
    environment.collect_servers = [&] {
      return std::vector{On(client_link_, kServerAddresses[0])};
    };
    resolved = ResolveHostAddresses(environment, kHost, DnsAddressScope::kAnyUnicast, 0, addresses);
    // A plain probe to the same address as the DNS server. It shows that the block works, so the
    // resolver's success is owed to its own sockets.
    platform::LabTrip unmarked;
    unmarked.protocol = platform::LabProtocol::kUdp;
    unmarked.address = kServerAddresses[0];
    unmarked.port = kEchoPort;
    unmarked.bound = std::chrono::milliseconds(500);
    blocked_trip = platform::LabRoundTrip(unmarked);
    // Removes the rules once both results are in.
    engine->DeleteTable();
  }));
  EXPECT_TRUE(resolved);
  EXPECT_EQ(addresses, Strings{"198.18.7.1"});
  EXPECT_EQ(Describe(server.Queries()),
            (Strings{"udp A vpn.lab.test", "tcp A vpn.lab.test", "udp AAAA vpn.lab.test",
                     "tcp AAAA vpn.lab.test"}));
  // Without the service's mark nothing gets out.
  EXPECT_NE(blocked_trip, kErrorSuccess);
}

// Goes through the system environment instead of a fixed server list: the host name comes from the
// registry, and the servers come from the adapter store under the same private root.
TEST_F(ResolverLab, TheAccountServiceHostIsResolvedOverTheAdaptersServersTunnelFirst) {
  platform::TempRoot root;
  const auto hive = platform::RegistryHive::LocalMachine(root.paths());
  platform::RegistryKey key;
  ASSERT_EQ(hive.CreateKey(common::kProductKeyPath, platform::RegistryKeyOption::kNonVolatile, key),
            kErrorSuccess);
  const std::string_view host = "accounts.lab.test";
  // Written without a terminating zero; the name is taken in full all the same.
  ASSERT_EQ(key.SetValue(kApiHostValueName, platform::kRegSz,
                         {reinterpret_cast<const uint8_t*>(host.data()), host.size()}),
            kErrorSuccess);
  const platform::AdapterDnsServers store(root.paths());
  const auto ip = [](const char* text) { return *platform::ParseIpAddress(text); };
  // Loopback's servers never count.
  ASSERT_EQ(store.Set(1, std::vector{ip(kServerAddresses[2])}), kErrorSuccess);
  // Each link gets a server that it can reach, since the queries are pinned to the adapter the
  // server was listed for.
  ASSERT_EQ(store.Set(client_link_, std::vector{ip(platform::NetworkLab::kServerAddress)}),
            kErrorSuccess);
  ASSERT_EQ(store.Set(tunnel_link_, std::vector{ip(platform::NetworkLab::kServerTunnelAddress)}),
            kErrorSuccess);
  auto& loopback_server = Serve(kServerAddresses[2], Answering({"198.18.7.9"}));
  // Two private addresses are mixed in with the public ones, to show that the account service's
  // host is resolved for public addresses only.
  auto& outside = Serve(platform::NetworkLab::kServerAddress,
                        Answering({"10.1.1.1", "198.18.7.1", "2001:db8:7::1", "fd00::7"}));
  auto& tunnel = Serve(platform::NetworkLab::kServerTunnelAddress, Answering({"198.18.8.1"}));

  // 0 matches no adapter here, so the first resolution runs without a protected tunnel.
  uint64_t protected_luid = 0;
  const auto resolve_api_host = [&] {
    Strings addresses;
    EXPECT_TRUE(platform::RunInNamespaceThread(lab_->client(), [&] {
      // The tunnel's LUID is passed as a function, so the change made between the two calls is
      // picked up.
      const auto environment =
          SystemDnsResolverEnvironment(root.paths(), [&] { return protected_luid; });
      EXPECT_TRUE(ResolveApiHost(environment, addresses));
    }));
    return addresses;
  };
  EXPECT_EQ(resolve_api_host(), (Strings{"198.18.7.1", "2001:db8:7::1"}));
  EXPECT_EQ(Describe(outside.Queries()),
            (Strings{"udp A accounts.lab.test", "udp AAAA accounts.lab.test"}));
  // The link index serves as the LUID, so the test needs the two to be the same number for the
  // tunnel link.
  protected_luid = tunnel_link_;
  EXPECT_EQ(resolve_api_host(), Strings{"198.18.8.1"});
  // These are the two queries of the second resolution, so the tunnel's server was not asked in
  // the first one.
  EXPECT_EQ(tunnel.Queries().size(), 2u);
  // Still the count from the first resolution: the tunnel's server had an address, and the outside
  // server was not asked again.
  EXPECT_EQ(outside.Queries().size(), 2u);
  EXPECT_TRUE(loopback_server.Queries().empty());
}

}  // namespace
}  // namespace kivovpn::wireguard
