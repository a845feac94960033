/*
 * Turns the pushed tunnel settings into two step lists, one that configures the adapter, its
 * routes and DNS and one that undoes it. The steps are only queued here, apart from a delayed
 * route deletion handed to the timer. ConfigureAdapter starts with the tunnel addresses, because
 * the IPv4 gateway found there is the next hop of the later IPv4 tunnel routes, and ends with DNS
 * through one of two paths. A result that holds a value is a failure and ends the build. The DNS
 * helpers rely on the adapter stored at the start and set flags for the steps they queued.
 */
#include "windows/runner/service/network/setup.h"

#include <sstream>

#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/network/adapter_dns_actions.h"
#include "windows/runner/service/network/adapter_dns_server_list.h"
#include "windows/runner/service/network/best_gateway.h"
#include "windows/runner/service/network/canonical_prefix.h"
#include "windows/runner/service/network/network_command_action.h"
#include "windows/runner/service/network/nrpt_dns_actions.h"
#include "windows/runner/service/network/owned_route.h"

namespace kivovpn::network {
namespace {

using ovpn::TunBuilderCapture;
using platform::IpFamily;

// Next hop of the IPv6 routes through the tunnel adapter. It is link-local, so it means something
// only together with the interface the route names.
constexpr char kIpv6NextHop[] = "fe80::8";
// The loopback interface: the IPv6 ranges sent there go nowhere.
constexpr uint32_t kLoopbackIndex = 1;
struct BlockedPrefix {
  const char* address;
  uint32_t length;
};
// The two /4 ranges together make 2000::/3, the global unicast space, and fc00::/7 covers the
// unique local addresses fc00:: to fdff::. Being longer than a default route or a /1 half, these
// prefixes win over both.
constexpr BlockedPrefix kBlockedIpv6Prefixes[] = {{"2000::", 4}, {"3000::", 4}, {"fc00::", 7}};

constexpr char kInvalidRouteTuple[] = "invalid Windows route tuple";
constexpr char kInvalidTunnelAddress[] = "invalid tunnel address";

// The route's own metric, else the pushed default; -1 (the system's default) when neither is set.
int64_t EffectiveMetric(int metric, int default_metric) {
  // Zero counts as set: a route metric of 0 stays 0 even with a default of 50, while -1 with that
  // default gives 50.
  if (metric >= 0) return metric;
  return default_metric >= 0 ? default_metric : kSystemDefaultMetric;
}

// A negative metric means the command carries none. The others started as an int, so the narrowing
// loses nothing.
std::optional<uint32_t> CommandMetric(int64_t metric) {
  if (metric < 0) return std::nullopt;
  return static_cast<uint32_t>(metric);
}

// The length is checked before the cast because uint8_t would wrap: 300 would turn into 44 and
// pass for a real prefix.
std::optional<platform::IpPrefix> ParsePrefix(std::string_view text, uint32_t length,
                                              IpFamily family) {
  const auto address = ParseAddressInFamily(text, family);
  if (!address || length > MaxPrefixLength(family)) return std::nullopt;
  return platform::IpPrefix{*address, static_cast<uint8_t>(length)};
}

IpFamily FamilyOf(bool ipv6) { return ipv6 ? IpFamily::kIpv6 : IpFamily::kIpv4; }

void AddCommand(ActionList& list, NetworkCommand command) {
  list.Add(std::make_shared<NetworkCommandAction>(std::move(command)));
}

// kNetlink hands AddOwnedRoute no command; kCommand builds one first, and a tuple that cannot be
// turned into a command fails before anything is queued for that route.
enum class RouteCreation : uint8_t { kNetlink, kCommand };

// An owned route on `interface`; with kCommand it is made by `ip route add` carrying the same
// next hop and metric, so the route the command makes is the one the action then finds.
ActionResult AddRoute(ActionList& create, ActionList& remove, std::string_view destination,
                      uint32_t prefix_length, const CommandInterface& interface,
                      std::string_view next_hop, int64_t metric, RouteCreation creation) {
  std::optional<NetworkCommand> command;
  if (creation == RouteCreation::kCommand) {
    const IpFamily family =
        destination.find(':') != std::string_view::npos ? IpFamily::kIpv6 : IpFamily::kIpv4;
    const auto prefix = ParsePrefix(destination, prefix_length, family);
    std::optional<platform::IpAddress> hop;
    // An empty next hop is allowed and leaves `hop` unset, as the loopback routes need. A given
    // one must parse in the destination's family, so an IPv4 hop for an IPv6 destination is
    // refused.
    if (!next_hop.empty()) hop = ParseAddressInFamily(next_hop, family);
    if (!prefix || (!next_hop.empty() && !hop)) return ActionFailure{kInvalidRouteTuple};
    command = NetworkCommand::IpRoute(CommandStep::kAdd, *prefix, interface, hop,
                                      CommandMetric(metric));
    if (!command) return ActionFailure{kInvalidRouteTuple};
  }
  return AddOwnedRoute(create, remove, destination, prefix_length, interface.index, next_hop,
                       metric, std::move(command));
}

// The tunnel's address of one family, parsed; empty when the capture has none.
struct TunnelAddress {
  platform::IpPrefix prefix;
  // Points into the capture's own address list, so it is valid only while that capture lives
  // unchanged.
  const ovpn::TunAddress* pushed = nullptr;
};

// An empty result has two meanings: an index outside the list is simply no address, while text
// that does not parse also sets `failure`. Callers must test `failure` before they take the
// address as absent.
std::optional<TunnelAddress> PickTunnelAddress(const TunBuilderCapture& pull, int index,
                                               IpFamily family, ActionResult& failure) {
  if (index < 0 || static_cast<size_t>(index) >= pull.tunnel_addresses.size()) return std::nullopt;
  const auto& pushed = pull.tunnel_addresses[static_cast<size_t>(index)];
  const auto prefix = ParsePrefix(pushed.address, pushed.prefix_length, family);
  if (!prefix) {
    failure = ActionFailure{kInvalidTunnelAddress};
    return std::nullopt;
  }
  return TunnelAddress{*prefix, &pushed};
}

// Keeps the order of the addresses and drops their ports, so a caller that cares about ports must
// check them beforehand, as UsesPlainDns does.
std::vector<std::string> AddressTexts(const ovpn::DnsServer& server) {
  std::vector<std::string> texts;
  for (const auto& address : server.addresses) texts.push_back(address.address);
  return texts;
}

// One address on another port rules out the whole server: ports 0 and 53 pass, but 53 together
// with 5353 does not. A server without addresses passes here and is caught by the caller's check
// for an empty list.
bool UsesPlainDns(const ovpn::DnsServer& server) {
  if (server.transport == ovpn::DnsTransport::kHttps ||
      server.transport == ovpn::DnsTransport::kTls) {
    return false;
  }
  for (const auto& address : server.addresses) {
    if (address.port != 0 && address.port != 53) return false;
  }
  return true;
}

}  // namespace

ActionResult Setup::ConfigureAdapter(platform::NetworkInterfaces& interfaces,
                                     const TunBuilderCapture& pull,
                                     const CommandInterface& adapter, ActionList& create,
                                     ActionList& remove, std::ostream& log) {
  // Establish can run more than once on the same object, and the postcondition check picks its DNS
  // mode from these flags, so values from an earlier run must not survive.
  adapter_dns_added_ = false;
  nrpt_rule_added_ = false;
  adapter_ = adapter;
  vpn_interface_index_ = adapter.index;

  ActionResult failure;
  const auto ipv4 =
      PickTunnelAddress(pull, pull.tunnel_address_index_ipv4, IpFamily::kIpv4, failure);
  if (failure) return failure;
  std::string ipv4_gateway;
  if (ipv4) {
    // The gateway is required with an IPv4 address, since the routes, the redirect halves and the
    // delayed deletion below use it as their next hop. It is formatted again from the parsed
    // value, so they share one spelling.
    const auto gateway = ParseAddressInFamily(ipv4->pushed->gateway, IpFamily::kIpv4);
    if (!gateway) return ActionFailure{kInvalidTunnelAddress};
    ipv4_gateway = platform::FormatIpAddress(*gateway);
    // Linux has no interface metric (every route carries its own); the step that would set it
    // brings the link up, which the routes through it need.
    AddCommand(create, NetworkCommand::IpLinkUp(adapter));
    AddCommand(create, *NetworkCommand::IpAddr(CommandStep::kAdd, ipv4->prefix, adapter));
    AddCommand(remove, *NetworkCommand::IpAddr(CommandStep::kDelete, ipv4->prefix, adapter));
    // A default route through the tunnel gateway is not wanted; one made by anyone in the first
    // seconds goes (absent, the delete succeeds).
    auto step = std::make_shared<ActionList>();
    AddCommand(*step, *NetworkCommand::IpRoute(CommandStep::kDelete,
                                               platform::IpPrefix{{IpFamily::kIpv4, {}}, 0},
                                               adapter, *gateway, std::nullopt));
    // The delay counts from here, while the lists are still being built, not from the moment their
    // steps run.
    ArmDelayedRouteStep(std::move(step));
  }

  if (pull.block_ipv6) {
    const auto loopback = CommandInterface::FromIndex(interfaces, kLoopbackIndex);
    if (!loopback) return ActionFailure{kInvalidRouteTuple};
    for (const auto& blocked : kBlockedIpv6Prefixes) {
      if (auto result = AddRoute(create, remove, blocked.address, blocked.length, *loopback, "",
                                 kSystemDefaultMetric, RouteCreation::kCommand)) {
        return result;
      }
    }
  }

  // With IPv6 blocked the pushed IPv6 tunnel address is not even parsed, so a malformed one causes
  // no failure.
  if (!pull.block_ipv6) {
    const auto ipv6 =
        PickTunnelAddress(pull, pull.tunnel_address_index_ipv6, IpFamily::kIpv6, failure);
    if (failure) return failure;
    if (ipv6) {
      // The ovpn-dco form: the address with its prefix length.
      AddCommand(create, *NetworkCommand::IpAddr(CommandStep::kAdd, ipv6->prefix, adapter));
      AddCommand(remove, *NetworkCommand::IpAddr(CommandStep::kDelete, ipv6->prefix, adapter));
      // The gateway's address with the tunnel's prefix length stands for the tunnel subnet:
      // fd00::1 and 64 mean fd00::/64. A gateway that does not parse makes AddRoute fail.
      if (auto result = AddRoute(create, remove, ipv6->pushed->gateway,
                                 ipv6->pushed->prefix_length, adapter, kIpv6NextHop,
                                 kSystemDefaultMetric, RouteCreation::kCommand)) {
        return result;
      }
    }
  }

  for (const auto& route : pull.add_routes) {
    const int64_t metric = EffectiveMetric(route.metric, pull.route_metric_default);
    ActionResult result;
    if (route.ipv6) {
      // Pushed IPv6 routes are passed over silently when IPv6 is blocked; queuing them would open
      // ways into the tunnel more specific than the blocking prefixes.
      if (pull.block_ipv6) continue;
      result = AddRoute(create, remove, route.address, route.prefix_length, adapter, kIpv6NextHop,
                        metric, RouteCreation::kCommand);
    } else {
      // Without a tunnel address `ipv4_gateway` is empty, and AddRoute would take that as a route
      // with no next hop, so the build stops here.
      if (!ipv4) return ActionFailure{"IPv4 routes pushed without IPv4 ifconfig"};
      result = AddRoute(create, remove, route.address, route.prefix_length, adapter, ipv4_gateway,
                        metric, RouteCreation::kNetlink);
    }
    if (result) return result;
  }

  if (!pull.exclude_routes.empty()) {
    // One lookup serves the whole list of exclusions. A missing gateway costs only a log note: the
    // tunnel still comes up, and the excluded destinations get no route of their own.
    const BestGateway gateway = LookupDefaultGateway(interfaces, vpn_interface_index_);
    if (!gateway.defined()) {
      log << "NOTE: exclude routes error: cannot detect default gateway\n";
    } else {
      bool ipv6_skipped = false;
      for (const auto& route : pull.exclude_routes) {
        if (route.ipv6) {
          // Only remembered here, so the note is logged once however many IPv6 exclusions were
          // pushed.
          ipv6_skipped = true;
          continue;
        }
        // Interface and next hop are both those of the default gateway found above, which is what
        // keeps this traffic out of the tunnel.
        if (auto result = AddRoute(create, remove, route.address, route.prefix_length,
                                   *gateway.interface, platform::FormatIpAddress(gateway.gateway),
                                   EffectiveMetric(route.metric, pull.route_metric_default),
                                   RouteCreation::kNetlink)) {
          return result;
        }
      }
      if (ipv6_skipped) log << "NOTE: exclude IPv6 routes not currently supported\n";
    }
  }

  if (pull.reroute_gw.ipv4) {
    if (!ipv4) return ActionFailure{"IPv4 routes pushed without IPv4 ifconfig"};
    const IpFamily remote_family = FamilyOf(pull.remote_address.ipv6);
    const auto remote = ParseAddressInFamily(pull.remote_address.address, remote_family);
    // A server address that does not parse skips the lookup and goes on with a default
    // BestGateway.
    const BestGateway gateway =
        remote ? LookupBestGateway(interfaces, *remote, vpn_interface_index_) : BestGateway{};
    if (!gateway.local) {
      if (!gateway.defined()) {
        return ActionFailure{"redirect-gateway error: cannot find gateway for bypass route"};
      }
      // Without its own route to the server, the tunnel's outer packets would match one of the /1
      // halves and be sent into the tunnel they carry. A server reached over IPv6 is not affected
      // by the IPv4 halves, and kRedirectLocal turns the route off.
      if (remote_family == IpFamily::kIpv4 && !(pull.reroute_gw.flags & ovpn::kRedirectLocal)) {
        if (auto result = AddBypassRoute(gateway, pull.remote_address.address, IpFamily::kIpv4,
                                         create, remove, log)) {
          return result;
        }
      }
    }
    for (const char* half : {"0.0.0.0", "128.0.0.0"}) {
      if (auto result = AddRoute(create, remove, half, 1, adapter, ipv4_gateway,
                                 kSystemDefaultMetric, RouteCreation::kCommand)) {
        return result;
      }
    }
  }

  if (pull.reroute_gw.ipv6 && !pull.block_ipv6) {
    // The same split for IPv6: ::/1 and 8000::/1 cover the address space between them and leave an
    // existing default route in place.
    for (const char* half : {"::", "8000::"}) {
      if (auto result = AddRoute(create, remove, half, 1, adapter, kIpv6NextHop,
                                 kSystemDefaultMetric, RouteCreation::kCommand)) {
        return result;
      }
    }
  }

  // Blocking local traffic and DNS outside the tunnel is the network protection's work on this
  // system (the packet filter), not a step of these lists; WINS has no counterpart here.
  if (auto result = pull.dns_options.from_dhcp_options
                        ? ConfigureDnsFromDhcpOptions(pull, create, remove)
                        : ConfigureDnsFromDnsOptions(pull, create, remove)) {
    return result;
  }
  if (!pull.proxy_auto_config_url.empty()) {
    log << "proxy_auto_config_url " << pull.proxy_auto_config_url << "\n";
  }
  return std::nullopt;
}

ActionResult Setup::ConfigureDnsFromDhcpOptions(const TunBuilderCapture& pull, ActionList& create,
                                                ActionList& remove) {
  // Stands in when no server was pushed, so the search domain and cache flush steps are still
  // queued. It must be declared before `entry`, which may refer to it until the method returns.
  const ovpn::DnsServer empty;
  const ovpn::DnsServer& entry =
      pull.dns_options.servers.empty() ? empty : pull.dns_options.servers.begin()->second;
  size_t ipv4_servers = 0;
  size_t ipv6_servers = 0;
  for (const auto& address : entry.addresses) {
    if (address.address.find(':') == std::string::npos) {
      ++ipv4_servers;
    } else if (!pull.block_ipv6) {
      ++ipv6_servers;
    }
  }
  // Domains limit the servers to those names only while other traffic stays outside the tunnel.
  // With a domain and one IPv4 server, redirecting IPv4 turns the split off, but redirecting IPv6
  // alone does not. In a split the adapter gets no servers, and the rule alone carries them.
  const bool split = !entry.domains.empty() && !(pull.reroute_gw.ipv4 && ipv4_servers > 0) &&
                     !(pull.reroute_gw.ipv6 && ipv6_servers > 0);
  if (!split) {
    if (auto result = AddAdapterDnsServers(AddressTexts(entry), pull, create, remove)) {
      return result;
    }
  }
  if (ipv4_servers + ipv6_servers > 0) {
    std::vector<std::string> domains;
    if (split) {
      for (const auto& domain : entry.domains) {
        if (domain.empty()) continue;
        // The rule's domains carry a leading dot: "corp" becomes ".corp" and ".corp" stays as it
        // is. Empty ones are skipped because they would become a bare dot.
        domains.push_back(domain.front() == '.' ? domain : "." + domain);
      }
    }
    std::vector<std::string> servers;
    for (const auto& address : entry.addresses) {
      const auto parsed = platform::ParseIpAddress(address.address);
      if (!parsed) return ActionFailure{std::string(kInvalidAdapterDnsAddressText)};
      servers.push_back(platform::FormatIpAddress(*parsed));
    }
    // With local resolvers allowed and no split, the adapter's servers are enough and no rule is
    // made. The apply step is queued only together with the rule.
    if (local_dns_resolvers_ == LocalDnsResolvers::kBlocked || !domains.empty()) {
      AddNrptRule(std::move(domains), std::move(servers), pull, NrptDnssec::kNotRequested, create,
                  remove);
      AddDnsApply(create, remove);
    }
  }
  AddSearchDomain(pull, create, remove);
  AddDnsFlush(create, remove);
  return std::nullopt;
}

ActionResult Setup::ConfigureDnsFromDnsOptions(const TunBuilderCapture& pull, ActionList& create,
                                               ActionList& remove) {
  std::vector<std::string> addresses;
  std::vector<std::string> domains;
  NrptDnssec dnssec = NrptDnssec::kNotRequested;
  // The first server that works over plain DNS is taken with its domains and DNSSEC setting, and
  // later ones are ignored. Servers using HTTPS, TLS or another port are passed over.
  for (const auto& [priority, server] : pull.dns_options.servers) {
    if (!UsesPlainDns(server)) continue;
    addresses = AddressTexts(server);
    for (const auto& domain : server.domains) domains.push_back("." + domain);
    if (server.dnssec == ovpn::DnsSecurity::kYes) dnssec = NrptDnssec::kRequired;
    break;
  }
  // Having no servers pushed is fine and continues with empty lists; having some but none usable
  // is a failure, because names would otherwise go unresolved through the tunnel without notice.
  if (!pull.dns_options.servers.empty() && addresses.empty()) {
    return ActionFailure{"no applicable DNS server config found"};
  }
  // No rule is made in this case: the servers go on the adapter, and only when block_outside_dns
  // is set.
  if (local_dns_resolvers_ == LocalDnsResolvers::kAllowed && domains.empty()) {
    if (pull.block_outside_dns) {
      if (auto result = AddAdapterDnsServers(addresses, pull, create, remove)) return result;
    }
  } else if (!addresses.empty()) {
    // A rule without servers would leave every name unanswerable.
    AddNrptRule(std::move(domains), std::move(addresses), pull, dnssec, create, remove);
  }
  AddSearchDomain(pull, create, remove);
  AddDnsApply(create, remove);
  AddDnsFlush(create, remove);
  return std::nullopt;
}

ActionResult Setup::AddAdapterDnsServers(const std::vector<std::string>& servers,
                                         const TunBuilderCapture& pull, ActionList& create,
                                         ActionList& remove) {
  std::string error;
  auto list = BuildAdapterDnsServers(
      servers, pull.block_ipv6 ? Ipv6DnsServers::kLeftOut : Ipv6DnsServers::kKept, error);
  if (!list) return ActionFailure{error};
  // An empty list queues nothing in either direction and leaves `adapter_dns_added_` false.
  // Otherwise the undo step is the same action with an empty list.
  if (list->empty()) return std::nullopt;
  create.Add(std::make_shared<AdapterDnsServersAction>(paths_, adapter_.index, std::move(*list)));
  remove.Add(std::make_shared<AdapterDnsServersAction>(paths_, adapter_.index,
                                                       std::vector<platform::IpAddress>{}));
  adapter_dns_added_ = true;
  return std::nullopt;
}

void Setup::AddNrptRule(std::vector<std::string> domains, std::vector<std::string> servers,
                        const TunBuilderCapture& pull, NrptDnssec dnssec, ActionList& create,
                        ActionList& remove) {
  // Read once, so the rule that is created and the one that is deleted carry the same owner.
  const uint32_t owner = RuleOwner();
  create.Add(std::make_shared<NrptActionCreate>(
      paths_, NrptCreateRequest{owner, std::move(domains), std::move(servers),
                                pull.dns_options.search_domains, dnssec}));
  nrpt_rule_added_ = true;
  remove.Add(std::make_shared<NrptActionDelete>(paths_, owner));
}

// The adapter's DNS suffix is the first search domain; the teardown removes it.
void Setup::AddSearchDomain(const TunBuilderCapture& pull, ActionList& create,
                            ActionList& remove) {
  // The adapter takes a single suffix; the full search list travels in the NRPT rule, when one is
  // made.
  if (pull.dns_options.search_domains.empty()) return;
  create.Add(std::make_shared<AdapterDomainSuffixAction>(paths_, adapter_.index,
                                                         pull.dns_options.search_domains.front()));
  remove.Add(std::make_shared<AdapterDomainSuffixAction>(paths_, adapter_.index, ""));
}

// Called after the rule's own steps, so in each list the apply follows the change it should bring
// into effect.
void Setup::AddDnsApply(ActionList& create, ActionList& remove) {
  create.Add(std::make_shared<DnsActionApply>(paths_));
  remove.Add(std::make_shared<DnsActionApply>(paths_));
}

// Queued last by both DNS paths, since answers cached before the change could otherwise still be
// served after it.
void Setup::AddDnsFlush(ActionList& create, ActionList& remove) {
  create.Add(std::make_shared<DnsCacheFlushAction>(paths_));
  remove.Add(std::make_shared<DnsCacheFlushAction>(paths_));
}

// The step runs on the engine's loop, so nothing may escape it: it is an action list, whose
// failures are values, its log goes nowhere, and only running out of memory is left to catch.
void Setup::ArmDelayedRouteStep(std::shared_ptr<ActionList> step) {
  // shared_from_this throws unless a shared_ptr already owns the object, which Create ensures. The
  // lambda also shares the step list, so both outlive the caller.
  timer_->Arm(kDelayedRouteStepMs, [self = shared_from_this(), step = std::move(step)]() noexcept {
    try {
      std::ostringstream discarded;
      step->Execute(discarded);
    } catch (...) {
    }
  });
}

// Rule creation and the later check both get the owner here, so the pid has to be set before the
// configuration and left alone while the rule exists.
uint32_t Setup::RuleOwner() const {
  return rule_owner_pid_ != 0 ? rule_owner_pid_ : platform::CurrentProcessId();
}

}  // namespace kivovpn::network
