/*
 * Builds the ordered filter lists for the settings and the phase, and translates each description
 * into a platform rule. DescribePersistentFilters and DescribeDynamicFilters write down layers and
 * conditions only; with the kill switch on, both end by letting AddForwardFilters append the
 * forward copies. A description then goes one of two ways: ToBootFilterRule takes those flagged
 * boot_time and ToFilterRule refuses them, so no filter yields a rule from both. Direction and
 * family are not part of the conditions but follow from the layer at that point.
 */
#include "windows/runner/service/protection/filter_set.h"

#include <array>

namespace kivovpn::protection {
namespace {

using platform::FilterFamily;
using platform::FilterMatch;
using platform::FilterPrefix;

constexpr std::string_view kDhcpV4Name = "KivoVPN — configuration DHCP IPv4";
constexpr std::string_view kDhcpV6Name = "KivoVPN — configuration DHCP IPv6";
constexpr std::string_view kNeighbourName = "KivoVPN — découverte des voisins IPv6";
constexpr std::string_view kServiceName = "KivoVPN — moteur VPN";
constexpr std::string_view kKillSwitchName = "KivoVPN — kill switch IPv4";
constexpr std::string_view kDnsName = "KivoVPN — protection DNS";
constexpr std::string_view kWebRtcName = "KivoVPN — protection WebRTC UDP IPv4";
constexpr std::string_view kIpv6Name = "KivoVPN — protection IPv6 obligatoire";
constexpr std::string_view kClientName = "KivoVPN — préparation de l’application";
constexpr std::string_view kTunnelName = "KivoVPN — interface VPN";

constexpr uint8_t kIcmpRouterSolicitation = 133;
constexpr uint8_t kIcmpRouterAdvertisement = 134;
constexpr uint8_t kIcmpNeighbourSolicitation = 135;
constexpr uint8_t kIcmpNeighbourAdvertisement = 136;
constexpr uint8_t kIcmpRedirect = 137;

// Bytes left out of the initializer are zero, so {0xfe, 0x80} with length 10 is fe80::/10.
FilterPrefix Ipv6(std::array<uint8_t, 16> bytes, uint8_t length) {
  return {FilterFamily::kIpv6, bytes, length};
}
const FilterPrefix kLinkLocal = Ipv6({0xfe, 0x80}, 10);
const FilterPrefix kAllRouters =
    Ipv6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128);
const FilterPrefix kDhcpAgents = Ipv6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}, 128);

FilterMatch NotLoopback() {
  FilterMatch m;
  m.not_loopback = true;
  return m;
}

// Ports are named from this machine's side, not as source and destination, so one match serves
// both the connect and the receive layer.
FilterMatch Udp(uint16_t local, uint16_t remote) {
  FilterMatch m;
  m.protocol = platform::kFilterProtocolUdp;
  m.local_port = local;
  m.remote_port = remote;
  return m;
}

// An empty `remote` leaves the peer's address unrestricted.
FilterMatch Neighbour(uint8_t type, std::optional<FilterPrefix> remote) {
  FilterMatch m;
  m.protocol = platform::kFilterProtocolIcmpv6;
  m.icmp_type = type;
  m.icmp_code = 0;
  m.remote_address = remote;
  return m;
}

// A new IPv6 layer must be listed here: both rule converters give every layer that is not listed
// the IPv4 family.
bool IsV6(FilterLayer layer) {
  return layer == FilterLayer::kConnectV6 || layer == FilterLayer::kRecvAcceptV6 ||
         layer == FilterLayer::kInboundPacketV6 || layer == FilterLayer::kOutboundPacketV6 ||
         layer == FilterLayer::kForwardV6;
}

bool IsInbound(FilterLayer layer) {
  return layer == FilterLayer::kRecvAcceptV4 || layer == FilterLayer::kRecvAcceptV6 ||
         layer == FilterLayer::kInboundPacketV4 || layer == FilterLayer::kInboundPacketV6;
}

bool IsForward(FilterLayer layer) {
  return layer == FilterLayer::kForwardV4 || layer == FilterLayer::kForwardV6;
}

// Outbound is the fallback, so a new inbound or forward layer has to be added to the tests above
// or its rule would face the wrong way.
platform::FilterDirection DirectionOf(FilterLayer layer) {
  if (IsInbound(layer)) return platform::FilterDirection::kInbound;
  return IsForward(layer) ? platform::FilterDirection::kForward
                          : platform::FilterDirection::kOutbound;
}

// With the kill switch, what a guest behind the machine sends gets the outbound blocks again, on
// the interface it leaves through, and passes only through the tunnel's permit. The machine's other
// permits have no forward counterpart: the service's and the client's are for sockets of this
// machine, and DHCP and neighbour discovery stay on the link, so a forward copy would only let a
// guest out past the kill switch on their ports.
void AddForwardFilters(std::vector<FilterDescription>& set) {
  // The count is fixed before the loop because the loop appends to the same vector.
  const size_t count = set.size();
  for (size_t i = 0; i < count; ++i) {
    // A copy, not a reference: push_back may reallocate the vector.
    FilterDescription filter = set[i];
    // Keeps outbound blocks and the outbound tunnel permits. From the persistent set that makes
    // four copies: the two outbound boot-time blocks, the IPv4 kill switch and the IPv6 block. A
    // copy keeps its boot_time flag, which gives the boot table its forward filters.
    if (IsInbound(filter.layer) || IsForward(filter.layer) ||
        (filter.permit && !filter.tunnel_interface)) {
      continue;
    }
    filter.layer = IsV6(filter.layer) ? FilterLayer::kForwardV6 : FilterLayer::kForwardV4;
    set.push_back(filter);
  }
}

}  // namespace

// The order of the calls below is the order of the set: configuration permits, boot-time blocks,
// service permits, then the other blocks and the forward copies. With the kill switch on that is
// 12 + 4 + 4 + 4 + 4 = 28 descriptions; with all three settings off it is 12 + 4 + 2 = 18.
std::vector<FilterDescription> DescribePersistentFilters(
    const NetworkProtectionSettings& settings) {
  // With the kill switch on, the IPv4 kill switch already blocks DNS and UDP.
  const bool dns_blocks = settings.dns_protection && !settings.kill_switch;
  const bool web_rtc_blocks = settings.web_rtc_protection && !settings.kill_switch;
  std::vector<FilterDescription> set;
  const auto permit = [&](FilterLayer layer, FilterProgram program, FilterMatch m,
                          std::string_view name) {
    // The values are positional: layer, permit, boot_time, program, tunnel_interface, conditions,
    // name. The flags are all bool, so swapping two of them, here or in the struct, would still
    // compile.
    set.push_back({layer, true, false, program, false, std::move(m), name});
  };
  const auto block = [&](FilterLayer layer, FilterMatch m, std::string_view name,
                         bool boot_time = false) {
    set.push_back({layer, false, boot_time, FilterProgram::kAny, false, std::move(m), name});
  };

  for (FilterLayer layer : {FilterLayer::kConnectV4, FilterLayer::kRecvAcceptV4}) {
    permit(layer, FilterProgram::kDhcpServiceHost, Udp(68, 67), kDhcpV4Name);
  }
  // Round 0 permits sending to the DHCP agents' multicast address ff02::1:2, round 1 sending to a
  // link-local server, and round 2 receiving from one. The local address is link-local in all
  // three.
  for (int i = 0; i < 3; ++i) {
    FilterMatch m = Udp(546, 547);
    m.local_address = kLinkLocal;
    m.remote_address = i == 0 ? kDhcpAgents : kLinkLocal;
    permit(i < 2 ? FilterLayer::kConnectV6 : FilterLayer::kRecvAcceptV6,
           FilterProgram::kDhcpServiceHost, std::move(m), kDhcpV6Name);
  }
  // Router messages pass only in a host's role: solicitations go out, advertisements and redirects
  // come in from link-local addresses. Neighbour messages pass both ways with no address
  // condition, as they also use addresses outside fe80::/10.
  const struct {
    uint8_t type;
    FilterLayer layer;
    std::optional<FilterPrefix> remote;
  } kNeighbourFilters[] = {
      {kIcmpRouterSolicitation, FilterLayer::kConnectV6, kAllRouters},
      {kIcmpRouterAdvertisement, FilterLayer::kRecvAcceptV6, kLinkLocal},
      {kIcmpNeighbourSolicitation, FilterLayer::kConnectV6, std::nullopt},
      {kIcmpNeighbourSolicitation, FilterLayer::kRecvAcceptV6, std::nullopt},
      {kIcmpNeighbourAdvertisement, FilterLayer::kConnectV6, std::nullopt},
      {kIcmpNeighbourAdvertisement, FilterLayer::kRecvAcceptV6, std::nullopt},
      {kIcmpRedirect, FilterLayer::kRecvAcceptV6, kLinkLocal},
  };
  for (const auto& n : kNeighbourFilters) {
    permit(n.layer, FilterProgram::kAny, Neighbour(n.type, n.remote), kNeighbourName);
  }
  // The only descriptions flagged boot_time at their origin, which is why DescribeBootProtection
  // finds nothing when the kill switch is off.
  if (settings.kill_switch) {
    for (FilterLayer layer : {FilterLayer::kInboundPacketV4, FilterLayer::kInboundPacketV6,
                              FilterLayer::kOutboundPacketV4, FilterLayer::kOutboundPacketV6}) {
      block(layer, NotLoopback(), kBootTimeFilterName, true);
    }
  }
  for (FilterLayer layer : {FilterLayer::kConnectV4, FilterLayer::kConnectV6,
                            FilterLayer::kRecvAcceptV4, FilterLayer::kRecvAcceptV6}) {
    // The match stays empty here; ToFilterRule narrows it to the service's packet mark.
    permit(layer, FilterProgram::kServiceProgram, {}, kServiceName);
  }
  for (FilterLayer layer : {FilterLayer::kConnectV4, FilterLayer::kRecvAcceptV4}) {
    if (settings.kill_switch) block(layer, NotLoopback(), kKillSwitchName);
    if (dns_blocks) {
      // DNS and DNS over TLS. The match sets the remote port and no protocol.
      for (uint16_t port : {uint16_t{53}, uint16_t{853}}) {
        FilterMatch m = NotLoopback();
        m.remote_port = port;
        block(layer, std::move(m), kDnsName);
      }
    }
    if (web_rtc_blocks) {
      FilterMatch m = NotLoopback();
      m.protocol = platform::kFilterProtocolUdp;
      block(layer, std::move(m), kWebRtcName);
    }
  }
  // No setting guards these: IPv6 outside loopback is blocked even with every protection off.
  for (FilterLayer layer : {FilterLayer::kConnectV6, FilterLayer::kRecvAcceptV6}) {
    block(layer, NotLoopback(), kIpv6Name);
  }
  // Has to come last, since it copies only what is already in the set.
  if (settings.kill_switch) AddForwardFilters(set);
  return set;
}

// Prepared mode permits the client program; tunnel mode permits any program, but only on the
// tunnel interface. With the kill switch on, the tunnel list grows from 4 to 6 through the forward
// copies, while the prepared list stays at 4 because AddForwardFilters skips permits that are not
// tied to the tunnel.
std::vector<FilterDescription> DescribeDynamicFilters(FilteringMode mode,
                                                      const NetworkProtectionSettings& settings) {
  const bool prepared = mode == FilteringMode::kPrepared;
  std::vector<FilterDescription> set;
  for (FilterLayer layer : {FilterLayer::kConnectV4, FilterLayer::kConnectV6,
                            FilterLayer::kRecvAcceptV4, FilterLayer::kRecvAcceptV6}) {
    set.push_back({layer,
                   true,
                   false,
                   prepared ? FilterProgram::kClientProgram : FilterProgram::kAny,
                   !prepared,
                   {},
                   prepared ? kClientName : kTunnelName});
  }
  if (settings.kill_switch) AddForwardFilters(set);
  return set;
}

// The action is set to block without looking at `permit`, so a description flagged boot_time must
// be a block.
std::optional<platform::FilterRule> ToBootFilterRule(const FilterDescription& filter) {
  if (!filter.boot_time) return std::nullopt;
  platform::FilterRule rule;
  rule.direction = DirectionOf(filter.layer);
  rule.match = filter.conditions;
  rule.match.family = IsV6(filter.layer) ? FilterFamily::kIpv6 : FilterFamily::kIpv4;
  rule.action = platform::FilterAction::kBlock;
  rule.name = std::string(filter.name);
  return rule;
}

std::optional<platform::FilterRule> ToFilterRule(const FilterDescription& filter,
                                                 const FilterTargets& targets) {
  if (filter.boot_time) return std::nullopt;
  const bool inbound = IsInbound(filter.layer);
  // Without a group the rule would have no socket condition left to tie it to the client. The four
  // prepared descriptions therefore yield two rules with a group and none without.
  if (filter.program == FilterProgram::kClientProgram && (inbound || !targets.client_group)) {
    return std::nullopt;
  }
  platform::FilterRule rule;
  rule.direction = DirectionOf(filter.layer);
  rule.match = filter.conditions;
  // Must follow the copy of the conditions, which would overwrite it.
  rule.match.family = IsV6(filter.layer) ? FilterFamily::kIpv6 : FilterFamily::kIpv4;
  rule.name = std::string(filter.name);
  rule.action = filter.permit ? platform::FilterAction::kPermit : platform::FilterAction::kBlock;
  // Per-process permits can only mark; the persistent table lets the mark through.
  const bool per_process =
      filter.program == FilterProgram::kClientProgram || filter.tunnel_interface;
  // Replaces the action chosen above, also for the forward copies of the tunnel permits.
  if (per_process) {
    rule.table = platform::FilterTable::kProcess;
    rule.action = platform::FilterAction::kPermitMark;
  }
  if (filter.program == FilterProgram::kServiceProgram) {
    rule.match.packet_mark_bits = platform::kFilterPermitMark;
  }
  if (filter.program == FilterProgram::kClientProgram) {
    rule.match.socket_group = targets.client_group;
  }
  if (filter.tunnel_interface) rule.match.interface_name = targets.tunnel_interface;
  return rule;
}

}  // namespace kivovpn::protection
