// The OpenVPN road end to end: the real program with the driver beside the real service in a lab's
// client namespace, the local account service signing the client's request with the authority of
// a real OpenVPN 2.6 server in the server namespace. With the kill switch on, the tunnel comes up
// after the service's "still signing" answer, carries a ping, lets nothing but its own datagrams
// out, comes up again after a certificate renewal and leaves nothing behind. With the automatic
// preference, a WireGuard endpoint nothing resolves ends in one command connected over OpenVPN.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/testing/driver/testing/connect_world.h"
#include "tools/account-service/request_log.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_leak_check.h"
#include "windows/runner/platform/network/testing/lab_packet.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_lab.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::app::driver {
namespace {

using account_service::LoggedRequest;
using platform::NetworkLab;
using namespace std::chrono_literals;

// OpenVPN's server logs this text once for each completed handshake with a peer, so counting it
// counts the connections.
constexpr char kPeerConnected[] = "Peer Connection Initiated";

// Gives each logged request of one method as its target and status, such as "/v1/devices 201", in
// the order of the log. The tests read the list from its end, because signing in may have logged
// requests of its own before.
std::vector<std::string> Targets(account_service::AccountService& service,
                                 const std::string& method) {
  std::vector<std::string> found;
  for (const LoggedRequest& request : service.Log().Entries()) {
    if (request.method == method)
      found.push_back(request.target + " " + std::to_string(request.status));
  }
  return found;
}

// Counts matches that do not overlap, since each search resumes after the whole of the last match:
// "aa" is found once in "aaa". The fragment must not be empty, or the search would never move on.
size_t Occurrences(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos;
       at = text.find(fragment, at + fragment.size())) {
    ++count;
  }
  return count;
}

TEST(OpenVpnRoadTest, ConnectsAfterAPendingProfileRenewsAndLeavesNothing) {
  testing::ConnectWorld world;
  ASSERT_NO_FATAL_FAILURE(world.Build(KIVOVPN_APP_DRIVER, {}, {.openvpn_server = true}));
  // A skip inside Build returns only from Build, so the test has to look for it and stop before it
  // uses a world that was not built.
  if (::testing::Test::IsSkipped()) return;
  testing::DriverClient& client = world.client();
  client.disconnects_at_end = true;
  client.Call("controller.initialize");
  client.Call("controller.setKillSwitch", {{"on", true}});
  client.Call("controller.setProtocolPreference", {{"preference", "openvpn"}});
  ASSERT_FALSE(world.SignIn().empty());
  account_service::AccountService& accounts = world.account_service();
  // Makes the first profile request end in the 409 that the log is checked for below, before the
  // 201 that follows it.
  accounts.State().SetOpenVpnPendingAnswers(testing::kLabEmail, 1, 1);

  uint32_t error = platform::kErrorSuccess;
  const std::unique_ptr<platform::LabLeakCheck> leak_check =
      platform::LabLeakCheck::Start(world.lab(), error);
  ASSERT_TRUE(leak_check) << error;
  // The baseline for the leak checks: the probes get out while nothing is connected, even with the
  // kill switch set, so their later silence means that they were blocked and not that they never
  // worked.
  EXPECT_TRUE(leak_check->EveryProbeCrosses());

  client.Call("controller.quickConnect");
  // The state is read once, without polling, so the test counts on quickConnect replying only
  // after the attempt has ended, including the wait for the pending profile.
  const Json connected = client.Call("controller.state");
  ASSERT_EQ(connected.value("status", ""), "connected") << connected.dump();
  EXPECT_EQ(connected.value("activeProtocol", Json()), "openvpn") << connected.dump();
  EXPECT_EQ(connected.value("message", Json()), nullptr) << connected.dump();
  const std::vector<std::string> posts = Targets(accounts, "POST");
  // The size is checked first because the indexes below count back from the end, and an unsigned
  // subtraction from a shorter list would wrap around.
  ASSERT_GE(posts.size(), 3u);
  EXPECT_EQ(posts[posts.size() - 3], "/v1/devices 201");
  EXPECT_TRUE(posts[posts.size() - 2].ends_with("/profiles/openvpn 409"))
      << posts[posts.size() - 2];
  EXPECT_TRUE(posts.back().ends_with("/profiles/openvpn 201")) << posts.back();
  EXPECT_EQ(world.PingOpenVpnServer(5s), platform::kErrorSuccess);
  // The one traffic allowed outside the tunnel: UDP (protocol 17) from the client to the server's
  // OpenVPN port, 1194. The ping must not show up here as itself, only inside such datagrams.
  const auto only_the_tunnel = [](const platform::LabPacket& packet) {
    return packet.protocol == 17 && packet.source == NetworkLab::kClientAddress &&
           packet.destination == NetworkLab::kServerAddress && packet.destination_port == 1194;
  };
  EXPECT_TRUE(leak_check->NothingLeaks(only_the_tunnel));

  ovpn::testing::OpenVpnTestServer& server = world.openvpn_server();
  // The first handshake must be in the log before the renewal starts, so that the count of two
  // below stands for this one and exactly one more.
  ASSERT_TRUE(server.WaitForLog(kPeerConnected, 5s));
  client.Call("controller.renewOpenVpnProfile");
  const Json renewed = client.Call("controller.state");
  ASSERT_EQ(renewed.value("status", ""), "connected") << renewed.dump();
  EXPECT_EQ(renewed.value("activeProtocol", Json()), "openvpn") << renewed.dump();
  EXPECT_TRUE(Targets(accounts, "POST").back().ends_with("/profiles/openvpn/renew 201"));
  // Two and not more: the renewal made the client connect again once, without failed rounds that
  // reached a handshake.
  EXPECT_EQ(Occurrences(server.Log(), kPeerConnected), 2u);
  EXPECT_EQ(world.PingOpenVpnServer(5s), platform::kErrorSuccess);
  EXPECT_TRUE(leak_check->NothingLeaks(only_the_tunnel));

  // The same command that connected now disconnects, because a connection is up.
  client.Call("controller.quickConnect");
  const Json disconnected = client.Call("controller.state");
  EXPECT_EQ(disconnected.value("status", ""), "disconnected") << disconnected.dump();
  EXPECT_EQ(disconnected.value("activeProtocol", Json()), nullptr) << disconnected.dump();
  // The kill switch setting was never turned off, yet the probes cross again: a disconnect the
  // user asked for opens the network.
  EXPECT_TRUE(leak_check->EveryProbeCrosses());

  // Nothing of ours is left: rules, interface.
  host::testing::ServiceInNamespace& service = world.service();
  EXPECT_EQ(service.OurTables(), service.TablesAtRest());
  EXPECT_EQ(service.PolicyRulesAtRest(), std::vector<std::string>{});
  // The ip tool reports a missing interface in its output, so finding that text proves the adapter
  // is gone.
  EXPECT_NE(wireguard::testing::InNamespace(world.lab().client(),
                                            {"ip", "link", "show", host::testing::kAdapterName})
                .find("does not exist"),
            std::string::npos);
}

TEST(OpenVpnRoadTest, AnUnresolvableWireGuardEndpointFallsBackToOpenVpnInOneCommand) {
  testing::ConnectWorld world;
  // The .invalid domain is reserved and never resolves, so the WireGuard attempt fails at the name
  // lookup whatever resolver the lab has.
  ASSERT_NO_FATAL_FAILURE(
      world.Build(KIVOVPN_APP_DRIVER, {},
                  {.openvpn_server = true, .wireguard_endpoint = "wg.unresolvable.invalid:51820"}));
  if (::testing::Test::IsSkipped()) return;
  testing::DriverClient& client = world.client();
  client.disconnects_at_end = true;
  client.Call("controller.initialize");
  client.Call("controller.setKillSwitch", {{"on", true}});
  // The fallback needs this preference, as it leaves the choice of protocol to the client.
  client.Call("controller.setProtocolPreference", {{"preference", "auto"}});
  ASSERT_FALSE(world.SignIn().empty());

  client.Call("controller.quickConnect");
  const Json connected = client.Call("controller.state");
  ASSERT_EQ(connected.value("status", ""), "connected") << connected.dump();
  EXPECT_EQ(connected.value("activeProtocol", Json()), "openvpn") << connected.dump();
  const std::vector<std::string> posts = Targets(world.account_service(), "POST");
  ASSERT_GE(posts.size(), 2u);
  // The device registration is directly followed by the OpenVPN profile, with no POST between
  // them. No pending answer was set here, so the profile comes at the first request, without a
  // 409.
  EXPECT_EQ(posts[posts.size() - 2], "/v1/devices 201");
  EXPECT_TRUE(posts.back().ends_with("/profiles/openvpn 201")) << posts.back();
  EXPECT_EQ(world.PingOpenVpnServer(5s), platform::kErrorSuccess);

  // Called while connected, so this disconnects; the fallback connection ends the same way as one
  // chosen by preference.
  client.Call("controller.quickConnect");
  EXPECT_EQ(client.Call("controller.state").value("status", ""), "disconnected");
}

}  // namespace
}  // namespace kivovpn::app::driver
