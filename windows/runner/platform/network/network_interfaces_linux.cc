/*
 * Reads and changes links, addresses, routes and policy rules over one libnl rtnetlink socket,
 * which Open connects and the methods share. Listings let libnl dump the kernel's objects into a
 * cache and copy them into plain structs. Changes build a libnl object or a raw message, send it
 * and wait for the kernel's acknowledgement. BestRoute reads its replies through its own callbacks
 * and has to leave the shared socket with no reply pending. The socket is used without a lock, so
 * calls on one object must not overlap.
 */
#include "windows/runner/platform/network/network_interfaces.h"

#include <linux/if.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/netlink_error_linux.h"
#include "windows/runner/platform/network/netlink_owners_linux.h"

namespace kivovpn::platform {
namespace {

// Interface names are at most 15 characters plus the terminator (IFNAMSIZ).
constexpr size_t kMaxLinkName = IFNAMSIZ - 1;

int SocketFamily(IpFamily family) { return family == IpFamily::kIpv4 ? AF_INET : AF_INET6; }
size_t AddressLength(IpFamily family) { return family == IpFamily::kIpv4 ? 4 : 16; }
uint8_t MaxPrefix(IpFamily family) { return family == IpFamily::kIpv4 ? 32 : 128; }

// Tells an on-link next hop from a gateway. It looks at the whole byte array, so an IPv4 address
// must keep its unused bytes zero to count as zero.
bool IsZero(const IpAddress& address) {
  return std::all_of(address.bytes.begin(), address.bytes.end(), [](uint8_t b) { return b == 0; });
}

// Null when libnl cannot build the address; callers check for it. nl_addr_build copies the bytes,
// so the result does not depend on `address` afterwards.
NetlinkAddress ToNetlink(const IpAddress& address, uint8_t prefix_length) {
  NetlinkAddress built(nl_addr_build(SocketFamily(address.family), address.bytes.data(),
                                     AddressLength(address.family)));
  if (built) nl_addr_set_prefixlen(built.get(), prefix_length);
  return built;
}

// A missing address (libnl's zero-length default destination) reads as all zero.
IpPrefix FromNetlink(nl_addr* address, IpFamily family) {
  IpPrefix prefix;
  prefix.address.family = family;
  if (address == nullptr) return prefix;
  // Limited to the family's size, so a longer libnl address cannot run past the bytes. A shorter
  // one leaves the rest zero.
  const size_t length = std::min<size_t>(nl_addr_get_len(address), AddressLength(family));
  if (length > 0)
    std::memcpy(prefix.address.bytes.data(), nl_addr_get_binary_addr(address), length);
  prefix.length = static_cast<uint8_t>(nl_addr_get_prefixlen(address));
  return prefix;
}

// False for families other than IPv4 and IPv6, with `family` left unset. Callers must skip such an
// entry, because dumps asked for with AF_UNSPEC are not limited to these two.
bool FamilyOf(int socket_family, IpFamily& family) {
  if (socket_family == AF_INET)
    family = IpFamily::kIpv4;
  else if (socket_family == AF_INET6)
    family = IpFamily::kIpv6;
  else
    return false;
  return true;
}

// Copies everything out of the libnl object, so the result outlives the cache or link it came
// from.
NetworkLink FromNetlink(rtnl_link* link) {
  NetworkLink out;
  out.index = static_cast<uint32_t>(rtnl_link_get_ifindex(link));
  // A std::string must not be built from a null pointer, so a link without a name keeps the empty
  // one.
  if (const char* name = rtnl_link_get_name(link)) out.name = name;
  const unsigned flags = rtnl_link_get_flags(link);
  out.administratively_up = (flags & IFF_UP) != 0;
  // The kernel sets RUNNING exactly when the operational state is up (or unknown, as on TUN).
  out.operationally_up = out.administratively_up && (flags & IFF_RUNNING) != 0;
  out.loopback = (flags & IFF_LOOPBACK) != 0;
  out.mtu = rtnl_link_get_mtu(link);
  return out;
}

// A tentative address whose detection failed stays flagged tentative as well: duplicate first.
DadState DadStateFromFlags(unsigned flags) {
  if (flags & IFA_F_DADFAILED) return DadState::kDuplicate;
  if (flags & IFA_F_TENTATIVE) return DadState::kTentative;
  if (flags & IFA_F_DEPRECATED) return DadState::kDeprecated;
  return DadState::kPreferred;
}

// Both addresses must share a family because BuildRoute takes the route's family from the next hop
// and the destination's from the destination itself. An interface is required even when a gateway
// is given.
bool ValidRoute(const NetworkRoute& route) {
  const IpFamily family = route.destination.address.family;
  return route.destination.length <= MaxPrefix(family) && route.next_hop.family == family &&
         route.interface_index != 0;
}

// One row per next hop, as Windows lists them. A listing holds only one table's unicast routes
// (`table`; 0 takes any route: a lookup may also land on a local route, the destination is this
// machine).
void AppendRows(rtnl_route* route, uint32_t table, std::vector<NetworkRoute>& rows) {
  IpFamily family;
  if (!FamilyOf(rtnl_route_get_family(route), family)) return;
  if (table != 0 &&
      (rtnl_route_get_table(route) != table || rtnl_route_get_type(route) != RTN_UNICAST)) {
    return;
  }
  NetworkRoute row;
  row.destination = FromNetlink(rtnl_route_get_dst(route), family);
  row.next_hop.family = family;
  row.metric = rtnl_route_get_priority(route);
  // A multipath route with two next hops gives two rows that differ only in interface and gateway.
  // A route without next hops gives none.
  const int hops = rtnl_route_get_nnexthops(route);
  for (int i = 0; i < hops; ++i) {
    rtnl_nexthop* hop = rtnl_route_nexthop_n(route, i);
    NetworkRoute with_hop = row;
    with_hop.interface_index = static_cast<uint32_t>(rtnl_route_nh_get_ifindex(hop));
    // An on-link hop has no gateway, so libnl returns null and the row gets the all-zero next hop
    // that stands for on-link.
    with_hop.next_hop = FromNetlink(rtnl_route_nh_get_gateway(hop), family).address;
    rows.push_back(with_hop);
  }
}

// The request shape both creation and deletion send.
NetlinkRoute BuildRoute(const NetworkRoute& route, uint32_t table, uint32_t& error) {
  // Set in advance so that each early return below reports it; only the end of the function
  // replaces it with success.
  error = kErrorNotEnoughMemory;
  NetlinkRoute built(rtnl_route_alloc());
  NetlinkAddress destination = ToNetlink(route.destination.address, route.destination.length);
  NetlinkNextHop hop(rtnl_route_nh_alloc());
  if (!built || !destination || !hop) return nullptr;
  rtnl_route_set_family(built.get(), static_cast<uint8_t>(SocketFamily(route.next_hop.family)));
  rtnl_route_set_table(built.get(), table);
  rtnl_route_set_type(built.get(), RTN_UNICAST);
  rtnl_route_set_priority(built.get(), route.metric);
  if (rtnl_route_set_dst(built.get(), destination.get()) < 0) return nullptr;
  rtnl_route_nh_set_ifindex(hop.get(), static_cast<int>(route.interface_index));
  // An on-link route is sent without a gateway attribute rather than with an all-zero one.
  if (!IsZero(route.next_hop)) {
    // A gateway is a single host, so it gets the full prefix length: 32 for IPv4, 128 for IPv6.
    NetlinkAddress gateway = ToNetlink(route.next_hop, MaxPrefix(route.next_hop.family));
    if (!gateway) return nullptr;
    rtnl_route_nh_set_gateway(hop.get(), gateway.get());  // takes its own reference
  }
  // The route frees its next hops, so ownership is given up here; keeping it would free the hop
  // twice.
  rtnl_route_add_nexthop(built.get(), hop.release());
  error = kErrorSuccess;
  return built;
}

// What the single-route lookup collects: the parsed reply, or the kernel's errno.
struct LookupReply {
  NetlinkRoute route;
  int kernel_error = 0;
};

// Keeps the first route that parses and owns it through the reply. A message that does not parse
// is passed over, and if none does, the route stays null and BestRoute answers kErrorNotFound.
int OnLookupRoute(nl_msg* message, void* arg) {
  auto* reply = static_cast<LookupReply*>(arg);
  rtnl_route* parsed = nullptr;
  if (!reply->route && rtnl_route_parse(nlmsg_hdr(message), &parsed) >= 0) {
    reply->route.reset(parsed);
  }
  return NL_OK;
}

// The kernel sends errno negated, so -ENETUNREACH is stored as plain ENETUNREACH, the form
// Win32FromLookupErrno expects. NL_STOP ends the receive, since no route follows an error.
int OnLookupError(sockaddr_nl*, nlmsgerr* error, void* arg) {
  static_cast<LookupReply*>(arg)->kernel_error = -error->error;
  return NL_STOP;
}

// Takes the kernel's positive errno, not a libnl number. The two number sets differ, so this must
// not be mixed up with Win32FromNetlink.
uint32_t Win32FromLookupErrno(int error_number) {
  switch (error_number) {
    case ENETUNREACH:
    case EHOSTUNREACH:
      return kErrorNetworkUnreachable;
    case EINVAL:
      return kErrorInvalidParameter;
    case EPERM:
    case EACCES:
      return kErrorAccessDenied;
    default:
      return kErrorGenFailure;
  }
}

}  // namespace

struct NetworkInterfaces::Connection {
  NetlinkSocket socket;
};

NetworkInterfaces::NetworkInterfaces(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
// Defined here and not in the header because destroying the unique_ptr needs the complete
// Connection type.
NetworkInterfaces::~NetworkInterfaces() = default;

std::unique_ptr<NetworkInterfaces> NetworkInterfaces::Open(uint32_t& error) {
  auto connection = std::make_unique<Connection>();
  connection->socket.reset(nl_socket_alloc());
  if (!connection->socket) {
    error = kErrorNotEnoughMemory;
    return nullptr;
  }
  // On failure the local connection goes out of scope and frees the socket with it.
  if (const int result = nl_connect(connection->socket.get(), NETLINK_ROUTE); result < 0) {
    error = Win32FromNetlink(result);
    return nullptr;
  }
  error = kErrorSuccess;
  return std::unique_ptr<NetworkInterfaces>(new NetworkInterfaces(std::move(connection)));
}

uint32_t NetworkInterfaces::ListLinks(std::vector<NetworkLink>& links) {
  // Cleared first, so a failed call leaves an empty list and not the rows of an earlier one.
  links.clear();
  nl_cache* raw = nullptr;
  if (const int result = rtnl_link_alloc_cache(connection_->socket.get(), AF_UNSPEC, &raw);
      result < 0) {
    return Win32FromNetlink(result);
  }
  // Takes ownership as soon as the dump succeeded. The objects walked below belong to the cache,
  // so they are not freed one by one.
  NetlinkCache cache(raw);
  for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
    links.push_back(FromNetlink(reinterpret_cast<rtnl_link*>(o)));
  }
  return kErrorSuccess;
}

uint32_t NetworkInterfaces::LinkByIndex(uint32_t index, NetworkLink& link) {
  // libnl takes the index as a signed int, and 0 would tell it to look up by name, of which none
  // is given here.
  if (index == 0 || index > static_cast<uint32_t>(INT32_MAX)) return kErrorInvalidParameter;
  rtnl_link* raw = nullptr;
  const int result =
      rtnl_link_get_kernel(connection_->socket.get(), static_cast<int>(index), nullptr, &raw);
  // A missing interface comes back as a libnl error that Win32FromNetlink turns into
  // kErrorNotFound. `link` is written only on success.
  if (result < 0) return Win32FromNetlink(result);
  NetlinkLink owned(raw);
  link = FromNetlink(owned.get());
  return kErrorSuccess;
}

uint32_t NetworkInterfaces::LinkByName(const std::string& name, NetworkLink& link) {
  // A name of 15 characters passes and one of 16 does not. An embedded NUL is refused because
  // c_str() would end there and a different, shorter name would be looked up.
  if (name.empty() || name.size() > kMaxLinkName || name.find('\0') != std::string::npos) {
    return kErrorInvalidParameter;
  }
  rtnl_link* raw = nullptr;
  // Index 0 makes the lookup go by name.
  const int result = rtnl_link_get_kernel(connection_->socket.get(), 0, name.c_str(), &raw);
  if (result < 0) return Win32FromNetlink(result);
  NetlinkLink owned(raw);
  link = FromNetlink(owned.get());
  return kErrorSuccess;
}

namespace {

// Changes what `set` writes into the change request of the interface.
template <typename Set>
uint32_t ChangeLink(nl_sock* socket, uint32_t index, Set set) {
  // Shared by SetLinkUp and SetLinkMtu. The current link is fetched first, so a missing interface
  // is reported before anything is sent.
  if (index == 0 || index > static_cast<uint32_t>(INT32_MAX)) return kErrorInvalidParameter;
  rtnl_link* raw = nullptr;
  int result = rtnl_link_get_kernel(socket, static_cast<int>(index), nullptr, &raw);
  if (result < 0) return Win32FromNetlink(result);
  NetlinkLink current(raw);
  // Starts out empty, so the request carries only what `set` writes and the link's other settings
  // stay as they are.
  NetlinkLink change(rtnl_link_alloc());
  if (!change) return kErrorNotEnoughMemory;
  set(change.get());
  result = rtnl_link_change(socket, current.get(), change.get(), 0);
  return Win32FromNetlink(result);
}

}  // namespace

// libnl records which flags were touched, so clearing IFF_UP leaves the link's other flags alone.
uint32_t NetworkInterfaces::SetLinkUp(uint32_t index, bool up) {
  return ChangeLink(connection_->socket.get(), index, [up](rtnl_link* change) {
    if (up)
      rtnl_link_set_flags(change, IFF_UP);
    else
      rtnl_link_unset_flags(change, IFF_UP);
  });
}

// The state belongs to the link and not to a family, so IPv4 and IPv6 get the same answer;
// `family` is only copied into the row. On failure the row is left unchanged.
uint32_t NetworkInterfaces::ReadIpInterface(IpFamily family, uint32_t index,
                                           IpInterfaceRow& row) {
  NetworkLink link;
  if (const uint32_t error = LinkByIndex(index, link); error != kErrorSuccess) return error;
  row.family = family;
  row.interface_index = link.index;
  row.connected = link.operationally_up;
  return kErrorSuccess;
}

uint32_t NetworkInterfaces::ListUnicastAddresses(std::vector<UnicastAddress>& addresses) {
  addresses.clear();
  nl_cache* raw = nullptr;
  if (const int result = rtnl_addr_alloc_cache(connection_->socket.get(), &raw); result < 0) {
    return Win32FromNetlink(result);
  }
  NetlinkCache cache(raw);
  for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
    auto* address = reinterpret_cast<rtnl_addr*>(o);
    IpFamily family;
    if (!FamilyOf(rtnl_addr_get_family(address), family)) continue;
    UnicastAddress row;
    row.interface_index = static_cast<uint32_t>(rtnl_addr_get_ifindex(address));
    // The local address is the interface's own. On a point-to-point link the entry's other address
    // is the peer's.
    row.address = FromNetlink(rtnl_addr_get_local(address), family);
    // Replaces the length FromNetlink took from the address object with the on-link prefix length
    // of the entry itself.
    row.address.length = static_cast<uint8_t>(rtnl_addr_get_prefixlen(address));
    row.dad_state = DadStateFromFlags(rtnl_addr_get_flags(address));
    addresses.push_back(row);
  }
  return kErrorSuccess;
}

uint32_t NetworkInterfaces::ListRoutes(std::vector<NetworkRoute>& routes) {
  return ListRoutesInTable(kMainRouteTable, routes);
}

uint32_t NetworkInterfaces::ListRoutesInTable(uint32_t table, std::vector<NetworkRoute>& routes) {
  routes.clear();
  // Table 0 means any route to AppendRows, so letting it through would mix all tables in one
  // listing.
  if (table == 0) return kErrorInvalidParameter;
  nl_cache* raw = nullptr;
  // The dump covers both families and is not narrowed to a table; AppendRows does that filtering.
  if (const int result = rtnl_route_alloc_cache(connection_->socket.get(), AF_UNSPEC, 0, &raw);
      result < 0) {
    return Win32FromNetlink(result);
  }
  NetlinkCache cache(raw);
  for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
    AppendRows(reinterpret_cast<rtnl_route*>(o), table, routes);
  }
  return kErrorSuccess;
}

uint32_t NetworkInterfaces::InspectRoute(const NetworkRoute& route) {
  if (!ValidRoute(route)) return kErrorInvalidParameter;
  std::vector<NetworkRoute> rows;
  if (const uint32_t error = ListRoutes(rows); error != kErrorSuccess) return error;
  // Every field has to match. If the table holds the route with metric 10 and the caller asks for
  // metric 5, the answer is kErrorNotFound.
  return std::find(rows.begin(), rows.end(), route) != rows.end() ? kErrorSuccess : kErrorNotFound;
}

uint32_t NetworkInterfaces::CreateRoute(const NetworkRoute& route) {
  return CreateRouteInTable(route, kMainRouteTable);
}

uint32_t NetworkInterfaces::CreateRouteInTable(const NetworkRoute& route, uint32_t table) {
  if (!ValidRoute(route) || table == 0) return kErrorInvalidParameter;
  uint32_t error = kErrorSuccess;
  NetlinkRoute built = BuildRoute(route, table, error);
  if (!built) return error;
  // This mark is what DeleteOwnRoutes searches for; without it a leftover route could not be told
  // from others.
  rtnl_route_set_protocol(built.get(), kOwnRouteProtocol);
  // NLM_F_EXCL makes the kernel refuse an existing route instead of accepting the request, and the
  // refusal arrives as kErrorObjectAlreadyExists.
  return Win32FromNetlink(rtnl_route_add(connection_->socket.get(), built.get(), NLM_F_EXCL));
}

uint32_t NetworkInterfaces::DeleteOwnRoutes(uint32_t& deleted) {
  deleted = 0;
  nl_cache* raw = nullptr;
  if (const int result = rtnl_route_alloc_cache(connection_->socket.get(), AF_UNSPEC, 0, &raw);
      result < 0) {
    return Win32FromNetlink(result);
  }
  // The cache is a snapshot, so deleting routes from the kernel does not disturb the walk over it.
  NetlinkCache cache(raw);
  uint32_t first_error = kErrorSuccess;
  for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
    auto* route = reinterpret_cast<rtnl_route*>(o);
    if (rtnl_route_get_protocol(route) != kOwnRouteProtocol) continue;
    const uint32_t error =
        Win32FromNetlink(rtnl_route_delete(connection_->socket.get(), route, 0));
    if (error == kErrorSuccess) {
      // A failure does not stop the walk, and the first real one is returned at the end. With
      // three own routes, one deleted, one already gone and one refused, `deleted` is 1 and the
      // result is the refusal's code.
      ++deleted;
    } else if (error != kErrorNotFound && first_error == kErrorSuccess) {
      first_error = error;
    }
  }
  return first_error;
}

uint32_t NetworkInterfaces::DeleteRoute(const NetworkRoute& route) {
  return DeleteRouteInTable(route, kMainRouteTable);
}

uint32_t NetworkInterfaces::DeleteRouteInTable(const NetworkRoute& route, uint32_t table) {
  if (!ValidRoute(route) || table == 0) return kErrorInvalidParameter;
  uint32_t error = kErrorSuccess;
  // Built like the creation request, so table, destination, metric, interface and gateway all take
  // part in finding the route.
  NetlinkRoute built = BuildRoute(route, table, error);
  if (!built) return error;
  // Any protocol: a route made by another tool (protocol boot) is still this route.
  rtnl_route_set_protocol(built.get(), RTPROT_UNSPEC);
  return Win32FromNetlink(rtnl_route_delete(connection_->socket.get(), built.get(), 0));
}

uint32_t NetworkInterfaces::SetLinkMtu(uint32_t index, uint32_t mtu) {
  if (mtu == 0) return kErrorInvalidParameter;
  return ChangeLink(connection_->socket.get(), index,
                    [mtu](rtnl_link* change) { rtnl_link_set_mtu(change, mtu); });
}

uint32_t NetworkInterfaces::AddUnicastAddress(uint32_t index, const IpPrefix& address) {
  if (index == 0 || index > static_cast<uint32_t>(INT32_MAX) ||
      address.length > MaxPrefix(address.address.family)) {
    return kErrorInvalidParameter;
  }
  // With NLM_F_EXCL an address the interface already has is reported as kErrorObjectAlreadyExists.
  NetlinkMessage message(nlmsg_alloc_simple(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL));
  if (!message) return kErrorNotEnoughMemory;
  ifaddrmsg header{};
  header.ifa_family = static_cast<uint8_t>(SocketFamily(address.address.family));
  header.ifa_prefixlen = address.length;
  header.ifa_index = index;
  // No duplicate address detection: a tunnel's address is its own by configuration.
  header.ifa_flags = address.address.family == IpFamily::kIpv6 ? IFA_F_NODAD : 0;
  const int length = static_cast<int>(AddressLength(address.address.family));
  // The fixed header has to come before the attributes. Local and interface address are the same,
  // which means the address has no peer.
  if (nlmsg_append(message.get(), &header, sizeof(header), NLMSG_ALIGNTO) < 0 ||
      nla_put(message.get(), IFA_LOCAL, length, address.address.bytes.data()) < 0 ||
      nla_put(message.get(), IFA_ADDRESS, length, address.address.bytes.data()) < 0) {
    return kErrorNotEnoughMemory;
  }
  // nl_send_sync frees the message whether or not it succeeds, so ownership is released to it.
  return Win32FromNetlink(nl_send_sync(connection_->socket.get(), message.release()));
}

namespace {

// Adding and deleting share this builder, so a rule is looked up for deletion by the same
// attributes it was made with. Null means the message could not be allocated or filled, which
// callers report as kErrorNotEnoughMemory.
NetlinkMessage BuildRuleMessage(const PolicyRule& rule, int type, int flags) {
  NetlinkMessage message(nlmsg_alloc_simple(type, flags));
  if (!message) return nullptr;
  fib_rule_hdr header{};
  header.family = static_cast<uint8_t>(SocketFamily(rule.family));
  header.action = FR_ACT_TO_TBL;
  // The header has only eight bits for the table. Table 254 fits, but 51820 does not, so the
  // header then says unspecified and FRA_TABLE below carries the full number.
  header.table = rule.table < 256 ? static_cast<uint8_t>(rule.table) : uint8_t{RT_TABLE_UNSPEC};
  // Inverts the match: the mark attributes below select packets with the mark, and the rule then
  // applies to those without it.
  if (rule.unless_mark) header.flags |= FIB_RULE_INVERT;
  if (nlmsg_append(message.get(), &header, sizeof(header), NLMSG_ALIGNTO) < 0 ||
      nla_put_u32(message.get(), FRA_PRIORITY, rule.priority) < 0 ||
      nla_put_u32(message.get(), FRA_TABLE, rule.table) < 0) {
    return nullptr;
  }
  // The full mask compares all 32 bits, so a packet sharing only some bits with the mark still
  // counts as unmarked.
  if (rule.unless_mark && (nla_put_u32(message.get(), FRA_FWMARK, *rule.unless_mark) < 0 ||
                           nla_put_u32(message.get(), FRA_FWMASK, 0xFFFFFFFFu) < 0)) {
    return nullptr;
  }
  // Tests whether the value is present, not whether it is nonzero: 0 is a meaningful length that
  // refuses only default routes.
  if (rule.suppress_prefix_length &&
      nla_put_u32(message.get(), FRA_SUPPRESS_PREFIXLEN, *rule.suppress_prefix_length) < 0) {
    return nullptr;
  }
  return message;
}

}  // namespace

uint32_t NetworkInterfaces::AddPolicyRule(const PolicyRule& rule) {
  if (rule.table == 0) return kErrorInvalidParameter;
  NetlinkMessage message = BuildRuleMessage(rule, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
  if (!message) return kErrorNotEnoughMemory;
  return Win32FromNetlink(nl_send_sync(connection_->socket.get(), message.release()));
}

uint32_t NetworkInterfaces::DeletePolicyRule(const PolicyRule& rule) {
  if (rule.table == 0) return kErrorInvalidParameter;
  NetlinkMessage message = BuildRuleMessage(rule, RTM_DELRULE, 0);
  if (!message) return kErrorNotEnoughMemory;
  return Win32FromNetlink(nl_send_sync(connection_->socket.get(), message.release()));
}

uint32_t NetworkInterfaces::BestRoute(const IpAddress& destination, NetworkRoute& route) {
  // RTM_F_FIB_MATCH makes the kernel answer with the table entry that matched, prefix and all,
  // instead of a host route to the destination.
  NetlinkMessage message(nlmsg_alloc_simple(RTM_GETROUTE, 0));
  // A callback set of its own leaves the handlers of the shared socket as they are for the other
  // calls.
  NetlinkCallbacks callbacks(nl_cb_alloc(NL_CB_DEFAULT));
  if (!message || !callbacks) return kErrorNotEnoughMemory;
  rtmsg header{};
  header.rtm_family = static_cast<unsigned char>(SocketFamily(destination.family));
  // The lookup is for one host, so the whole address counts: 32 bits for IPv4, 128 for IPv6.
  header.rtm_dst_len = MaxPrefix(destination.family);
  header.rtm_flags = RTM_F_FIB_MATCH;
  if (nlmsg_append(message.get(), &header, sizeof(header), NLMSG_ALIGNTO) < 0 ||
      nla_put(message.get(), RTA_DST, static_cast<int>(AddressLength(destination.family)),
              destination.bytes.data()) < 0) {
    return kErrorNotEnoughMemory;
  }
  // The callbacks write into this local through a plain pointer, so it has to live until the
  // receive below is over.
  LookupReply reply;
  nl_cb_set(callbacks.get(), NL_CB_VALID, NL_CB_CUSTOM, OnLookupRoute, &reply);
  nl_cb_err(callbacks.get(), NL_CB_CUSTOM, OnLookupError, &reply);
  nl_sock* socket = connection_->socket.get();
  // Unlike nl_send_sync, this call leaves the message with its owner here. It also fills in the
  // sequence number and asks for an acknowledgement, which is why one follows the route.
  if (const int sent = nl_send_auto(socket, message.get()); sent < 0) {
    return Win32FromNetlink(sent);
  }
  // The kernel answers with the route and then the acknowledgement, or with the error alone.
  // libnl matches sequence numbers on the acknowledgements, so the one after a route must be read
  // here or the socket's next request would take it for its own.
  const int received = nl_recvmsgs(socket, callbacks.get());
  // Checked before `received` because the errno says more: Win32FromNetlink has no case for an
  // unreachable network. No acknowledgement is awaited on this path, since the error was the whole
  // answer.
  if (reply.kernel_error != 0) return Win32FromLookupErrno(reply.kernel_error);
  if (received < 0) return Win32FromNetlink(received);
  if (const int acknowledged = nl_wait_for_ack(socket); acknowledged < 0) {
    return Win32FromNetlink(acknowledged);
  }
  if (!reply.route) return kErrorNotFound;
  std::vector<NetworkRoute> rows;
  // Table 0 turns the filter off, because the matching route may lie in any table and need not be
  // unicast.
  AppendRows(reply.route.get(), 0, rows);
  if (rows.empty()) return kErrorNotFound;
  // For a multipath route this is the first next hop only. `route` is written on success alone.
  route = rows.front();
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
