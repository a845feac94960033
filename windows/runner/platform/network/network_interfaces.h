// The machine's network interfaces, their unicast addresses and the routing table, read and changed
// in the calling process's network namespace; an interface's index stands for its LUID as well.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/platform/network/ip_address.h"

namespace kivovpn::platform {

struct IpPrefix {
  IpAddress address;
  uint8_t length = 0;
  bool operator==(const IpPrefix&) const = default;
};

struct NetworkLink {
  uint32_t index = 0;  // also the interface's LUID
  std::string name;
  bool administratively_up = false;
  bool operationally_up = false;  // up and with a carrier
  bool loopback = false;          // the software loopback interface
  uint32_t mtu = 0;
};

// Duplicate address detection as Windows reports it for a unicast address.
enum class DadState : uint8_t { kInvalid, kTentative, kDuplicate, kDeprecated, kPreferred };

struct UnicastAddress {
  uint32_t interface_index = 0;
  IpPrefix address;  // the address with its on-link prefix length
  DadState dad_state = DadState::kInvalid;
};

// One next hop of a route in the main routing table. A next hop that is all zero means on-link.
struct NetworkRoute {
  IpPrefix destination;
  IpAddress next_hop;
  uint32_t interface_index = 0;
  uint32_t metric = 0;
  bool operator==(const NetworkRoute&) const = default;
};

// The main routing table, where the routes of the calls without a table go.
inline constexpr uint32_t kMainRouteTable = 254;
// A tunnel's own table, reached only through policy rules: its routes that must stay out of the
// main table (the default route, ranges the tunnel's own packets cross) go there.
inline constexpr uint32_t kTunnelRouteTable = 51820;

// The originator every route of ours carries (a route's protocol field), so that routes left by a
// process that ended without its teardown can be told from everyone else's and removed.
inline constexpr uint8_t kOwnRouteProtocol = 75;

// A policy routing rule of one family, found again for deletion by all of its fields. It sends the
// packets it matches to `table`: all of them, or (with `unless_mark`) those that do not carry
// that firewall mark; with `suppress_prefix_length` the table's answer is refused when its route
// is that short or shorter (0: a default route does not count).
struct PolicyRule {
  IpFamily family = IpFamily::kIpv4;
  uint32_t priority = 0;
  uint32_t table = kMainRouteTable;
  std::optional<uint32_t> unless_mark;
  std::optional<uint8_t> suppress_prefix_length;
  bool operator==(const PolicyRule&) const = default;
};

// What GetIpInterfaceEntry reports of one interface for one family: whether it is connected.
struct IpInterfaceRow {
  IpFamily family = IpFamily::kIpv4;
  uint32_t interface_index = 0;  // also the interface's LUID
  bool connected = false;        // operationally up
};

// Change notifications come from NetworkChangeNotification (network_change_notifier.h).
class NetworkInterfaces {
 public:
  // A connection to the calling process's namespace; empty with the error when none can be made.
  static std::unique_ptr<NetworkInterfaces> Open(uint32_t& error);
  ~NetworkInterfaces();
  NetworkInterfaces(const NetworkInterfaces&) = delete;
  NetworkInterfaces& operator=(const NetworkInterfaces&) = delete;

  uint32_t ListLinks(std::vector<NetworkLink>& links);
  // kErrorNotFound when there is no such interface.
  uint32_t LinkByIndex(uint32_t index, NetworkLink& link);
  uint32_t LinkByName(const std::string& name, NetworkLink& link);
  uint32_t SetLinkUp(uint32_t index, bool up);
  uint32_t SetLinkMtu(uint32_t index, uint32_t mtu);
  // The row of the interface for the family; kErrorNotFound when there is no such interface.
  uint32_t ReadIpInterface(IpFamily family, uint32_t index, IpInterfaceRow& row);

  uint32_t ListUnicastAddresses(std::vector<UnicastAddress>& addresses);
  // The address with its on-link prefix; kErrorObjectAlreadyExists when the interface has it.
  uint32_t AddUnicastAddress(uint32_t index, const IpPrefix& address);

  uint32_t ListRoutes(std::vector<NetworkRoute>& routes);
  // kErrorSuccess when a route with exactly these fields exists, kErrorNotFound when none does.
  uint32_t InspectRoute(const NetworkRoute& route);
  // Exclusive: kErrorObjectAlreadyExists when the kernel already holds a route for this
  // destination and metric (Linux keys IPv4 routes without the next hop). Made with
  // kOwnRouteProtocol, as in every table.
  uint32_t CreateRoute(const NetworkRoute& route);
  // kErrorNotFound when the route is not there.
  uint32_t DeleteRoute(const NetworkRoute& route);
  // The same in another routing table (as a tunnel's own table beside the main one).
  uint32_t CreateRouteInTable(const NetworkRoute& route, uint32_t table);
  uint32_t DeleteRouteInTable(const NetworkRoute& route, uint32_t table);
  // The next-hop rows of one table's unicast routes.
  uint32_t ListRoutesInTable(uint32_t table, std::vector<NetworkRoute>& routes);
  // Deletes every route that carries kOwnRouteProtocol, in any table and family; `deleted` counts
  // them. A route that went meanwhile is not an error.
  uint32_t DeleteOwnRoutes(uint32_t& deleted);

  // Exclusive (kErrorObjectAlreadyExists for an equal rule); deletion finds the rule by all its
  // fields (kErrorNotFound when it is not there).
  uint32_t AddPolicyRule(const PolicyRule& rule);
  uint32_t DeletePolicyRule(const PolicyRule& rule);

  // The route the kernel would use for the destination, reduced to the prefix that holds it.
  uint32_t BestRoute(const IpAddress& destination, NetworkRoute& route);

 private:
  struct Connection;
  explicit NetworkInterfaces(std::unique_ptr<Connection> connection);

  std::unique_ptr<Connection> connection_;
};

}  // namespace kivovpn::platform
