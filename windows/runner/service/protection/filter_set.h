// The filters of the prepared and tunnel phases as the policy describes them (layer, action,
// conditions, display name, in their fixed order), and how each one becomes an nftables rule.
//
// Mapping onto nftables:
//   ALE_AUTH_CONNECT -> outbound, ALE_AUTH_RECV_ACCEPT -> inbound; V4/V6 -> the rule's family.
//   Service program  -> the permit mark its sockets carry (SO_MARK): a persistent rule on the mark.
//   Desktop client   -> a process-table rule on `socket cgroupv2` of the root-owned program group
//                       the host moved the one verified client process into (never its account:
//                       other processes of the user stay blocked), marking the connection; replies
//                       come back by the connection's mark, so the receive layers have nothing to
//                       match a socket on and are not installed. Without a group (no verified
//                       client bound) there is no client permit at all.
//   Tunnel interface -> process-table rules on the tunnel interface's name.
//   DHCP service host-> no single program does DHCP on Linux: its permits match ports and
//                       addresses alone.
//   Forwarded packets-> no layer of their own: with the kill switch on, the forward layers carry
//                       again every outbound filter that names no program socket (what a guest
//                       behind the machine sends never comes from one), matched on the interface
//                       the packet leaves through; the boot-time filters have their forward ones.
//   Boot-time filters-> never in the persistent table: the service keeps them in the boot
//                       protection file, which the boot mode loads as the boot table before the
//                       network comes up; the persistent set takes over from it at service start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/service/protection/network_protection_types.h"

namespace kivovpn::protection {

enum class FilterLayer : uint8_t {
  kConnectV4,
  kConnectV6,
  kRecvAcceptV4,
  kRecvAcceptV6,
  kInboundPacketV4,
  kInboundPacketV6,
  kOutboundPacketV4,
  kOutboundPacketV6,
  kForwardV4,
  kForwardV6,
};

inline constexpr std::string_view kBootTimeFilterName = "KivoVPN — protection au démarrage";

enum class FilterProgram : uint8_t { kAny, kServiceProgram, kClientProgram, kDhcpServiceHost };

struct FilterDescription {
  FilterLayer layer = FilterLayer::kConnectV4;
  bool permit = false;     // permits weigh 15; blocks get the engine's weight
  bool boot_time = false;  // never persistent, never installed here
  FilterProgram program = FilterProgram::kAny;
  bool tunnel_interface = false;
  // Protocol, ports, ICMP type and code, addresses and the not-loopback flag.
  platform::FilterMatch conditions;
  std::string_view name;
};

enum class FilteringMode : uint8_t { kPrepared, kTunnel };

// The persistent set, in the order it is added; the first one carries the owner record.
std::vector<FilterDescription> DescribePersistentFilters(const NetworkProtectionSettings& settings);
// The four permits of the dynamic part, and with the kill switch on in the tunnel mode the two
// forward ones of the tunnel interface.
std::vector<FilterDescription> DescribeDynamicFilters(FilteringMode mode,
                                                      const NetworkProtectionSettings& settings);

// What the rules need to know about the programs and the tunnel.
struct FilterTargets {
  std::optional<platform::ProgramGroupMatch> client_group;
  std::string tunnel_interface;
};

// The nftables rule of one description; empty for a filter that cannot exist on Linux (boot-time
// filters, the client program on the receive layers) and for the client program without a group.
std::optional<platform::FilterRule> ToFilterRule(const FilterDescription& filter,
                                                 const FilterTargets& targets);

// The boot table's rule of a boot-time filter; empty for any other filter.
std::optional<platform::FilterRule> ToBootFilterRule(const FilterDescription& filter);

}  // namespace kivovpn::protection
