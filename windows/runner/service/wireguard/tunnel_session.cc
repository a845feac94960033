/*
 * Builds a tunnel step by step and takes it down through the destructor. Start opens the interface
 * access, launches the device program and calls Configure, which sets the device's keys and peer,
 * then the addresses, MTU, DNS servers, link state, routes and policy rules. Routes, rules and the
 * DNS setting are recorded in the session as they succeed, so dropping a half-built session undoes
 * them. The routes decide which address families get rules.
 */
#include "windows/runner/service/wireguard/tunnel_session.h"

#include <algorithm>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/service/phase_marks/phase_marks.h"
#include "windows/runner/service/wireguard/tunnel_route_placement.h"

namespace kivovpn::wireguard {
namespace {

using platform::IpFamily;
using platform::kErrorSuccess;

// The result holds copies of both keys. Configure keeps it only as a temporary while the set
// request is built.
platform::WireGuardDeviceSettings DeviceSettings(const TunnelConfiguration& configuration,
                                                 uint32_t fwmark) {
  platform::WireGuardDeviceSettings settings;
  settings.private_key = configuration.private_key;
  settings.fwmark = fwmark;
  settings.peer.public_key = configuration.peer_public_key;
  settings.peer.preshared_key = configuration.preshared_key;
  settings.peer.endpoint = FormatTunnelEndpoint(configuration.endpoint);
  for (const platform::IpPrefix& allowed : configuration.allowed_ips) {
    settings.peer.allowed_ips.push_back(FormatIpPrefix(allowed));
  }
  settings.peer.persistent_keepalive_s = configuration.persistent_keepalive_s;
  return settings;
}

}  // namespace

std::unique_ptr<TunnelSession> TunnelSession::Start(const platform::SystemPaths& paths,
                                                    const TunnelConfiguration& configuration,
                                                    const std::string& interface_name,
                                                    uint32_t fwmark, uint32_t& error) {
  // The constructor is private, which rules out std::make_unique. From here on an early return
  // destroys the session and so undoes the steps made.
  std::unique_ptr<TunnelSession> session(new TunnelSession(paths));
  session->interfaces_ = platform::NetworkInterfaces::Open(error);
  if (!session->interfaces_) return nullptr;
  session->device_ = platform::WireGuardDevice::Start(paths.WireGuardControlFolder(),
                                                      interface_name, kDeviceStartTimeoutMs, error);
  if (!session->device_) return nullptr;
  phase_marks::MarkPhase("wireguard_go_up");
  if ((error = session->Configure(configuration, fwmark))) return nullptr;
  return session;
}

uint32_t TunnelSession::Configure(const TunnelConfiguration& configuration, uint32_t fwmark) {
  const auto request = platform::BuildWireGuardSetRequest(DeviceSettings(configuration, fwmark));
  if (!request) return platform::kErrorInvalidParameter;
  if (const uint32_t error = device_->Configure(*request)) return error;
  phase_marks::MarkPhase("uapi");

  platform::NetworkLink link;
  // The interface exists only since the device program started, so its index is looked up here;
  // each later step addresses the interface by it.
  uint32_t error = interfaces_->LinkByName(device_->Name(), link);
  if (error) return error;
  index_ = link.index;
  for (const platform::IpPrefix& address : configuration.addresses) {
    if ((error = interfaces_->AddUnicastAddress(index_, address))) return error;
  }
  if ((error = interfaces_->SetLinkMtu(index_, configuration.mtu))) return error;
  phase_marks::MarkPhase("addresses");
  if (!configuration.dns_servers.empty()) {
    if ((error = dns_servers_.Set(index_, configuration.dns_servers))) return error;
    // Set only after the servers were accepted, so that the destructor leaves DNS alone for a
    // tunnel that has none.
    dns_servers_set_ = true;
  }
  phase_marks::MarkPhase("dns");
  // Must come before the routes: Linux refuses a route through an interface that is down.
  if ((error = interfaces_->SetLinkUp(index_, true))) return error;

  // Routes that would catch the device's own packets go to the tunnel's table behind the rules
  // (see TunnelRouteTableFor); a family with such a route gets the rules.
  bool own_table[2] = {false, false};
  for (const platform::IpPrefix& allowed : configuration.allowed_ips) {
    platform::NetworkRoute route;
    route.destination = allowed;
    route.next_hop.family = allowed.address.family;
    route.interface_index = index_;
    const uint32_t table = TunnelRouteTableFor(allowed, configuration.endpoint.address);
    error = interfaces_->CreateRouteInTable(route, table);
    // The first of two equal entries is already recorded, so skipping the second keeps the
    // teardown to one deletion.
    if (error == platform::kErrorObjectAlreadyExists) continue;  // listed twice
    if (error) return error;
    routes_.push_back({route, table});
    if (table == platform::kTunnelRouteTable) {
      own_table[allowed.address.family == IpFamily::kIpv6] = true;
    }
  }
  for (const IpFamily family : {IpFamily::kIpv4, IpFamily::kIpv6}) {
    if (!own_table[family == IpFamily::kIpv6]) continue;
    // With a /24 route for the local network in the main table, a packet to that network is
    // settled at priority 32764. An internet address finds only the default route there, which is
    // ignored, and goes to the tunnel's table at 32765. A packet with the device's mark skips that
    // rule and reaches the usual main table rule with its default route.
    platform::PolicyRule to_tunnel{family, kTunnelTableRulePriority, platform::kTunnelRouteTable,
                                   fwmark, std::nullopt};
    // The last value is a prefix length: main table matches of length 0, its default routes, are
    // ignored by this rule.
    platform::PolicyRule main_without_default{family, kSuppressDefaultRulePriority,
                                              platform::kMainRouteTable, std::nullopt, 0};
    for (const platform::PolicyRule& rule : {to_tunnel, main_without_default}) {
      // Rules outlive a tunnel service that was killed (its interface and routes do not): such a
      // rule is taken over and goes with this session.
      error = interfaces_->AddPolicyRule(rule);
      if (error && error != platform::kErrorObjectAlreadyExists) return error;
      rules_.push_back(rule);
    }
  }
  phase_marks::MarkPhase("routes");
  return kErrorSuccess;
}

// Also runs after a Configure that stopped halfway, so each part depends on what was recorded:
// null interfaces, empty lists or an unset flag skip their step. No result is looked at, so one
// failed removal does not hold up the rest.
TunnelSession::~TunnelSession() {
  // Rules first: from then on nothing is sent to the table whose routes go next.
  if (interfaces_) {
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
      interfaces_->DeletePolicyRule(*rule);
    }
    for (const TableRoute& route : routes_) {
      interfaces_->DeleteRouteInTable(route.route, route.table);
    }
  }
  // Done while the device still runs, so the index still names this tunnel's interface.
  if (dns_servers_set_) dns_servers_.Clear(index_);
  // The device program removes its interface as it ends.
  device_.reset();
}

// Needs a live device, which each session returned by Start has.
platform::WaitHandle TunnelSession::DeviceEnded() const {
  return platform::WaitHandle{device_->ProcessDescriptor()};
}

}  // namespace kivovpn::wireguard
