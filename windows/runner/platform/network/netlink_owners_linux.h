// Scope owners for libnl objects: every socket, cache, link, address, route and next hop the
// netlink code allocates is freed by one of these.
#pragma once

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>

#include <memory>

namespace kivovpn::platform {

template <typename T, void (*Free)(T*)>
struct NetlinkFree {
  void operator()(T* object) const { Free(object); }
};

using NetlinkSocket = std::unique_ptr<nl_sock, NetlinkFree<nl_sock, nl_socket_free>>;
using NetlinkMessage = std::unique_ptr<nl_msg, NetlinkFree<nl_msg, nlmsg_free>>;
using NetlinkCallbacks = std::unique_ptr<nl_cb, NetlinkFree<nl_cb, nl_cb_put>>;
using NetlinkCache = std::unique_ptr<nl_cache, NetlinkFree<nl_cache, nl_cache_free>>;
using NetlinkAddress = std::unique_ptr<nl_addr, NetlinkFree<nl_addr, nl_addr_put>>;
using NetlinkLink = std::unique_ptr<rtnl_link, NetlinkFree<rtnl_link, rtnl_link_put>>;
using NetlinkRoute = std::unique_ptr<rtnl_route, NetlinkFree<rtnl_route, rtnl_route_put>>;
// A next hop is owned here only until a route takes it over (rtnl_route_add_nexthop).
using NetlinkNextHop = std::unique_ptr<rtnl_nexthop, NetlinkFree<rtnl_nexthop, rtnl_route_nh_free>>;

}  // namespace kivovpn::platform
