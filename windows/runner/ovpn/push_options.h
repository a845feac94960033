// The options a server pushes in PUSH_REPLY: the reply split into option lines (with the
// continuation marker), the lines filtered by the profile's pull-filter rules, and the result
// gathered into one PushOptions record that the tunnel setup and the data channel read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivovpn::ovpn {

enum class Topology : uint8_t { kNet30, kP2p, kSubnet };

struct PushedIfconfig {
  std::string local;           // dotted IPv4
  std::string remote_or_mask;  // peer address (net30, p2p) or netmask (subnet)
};

struct PushedIfconfigIpv6 {
  std::string address;  // without the prefix
  uint8_t prefix = 0;
  std::string remote;   // may be empty
};

struct PushedRoute {
  std::string network;                 // dotted IPv4 or vpn_gateway / net_gateway / remote_host
  std::string netmask = "255.255.255.255";
  std::optional<std::string> gateway;  // absent: route-gateway, or the ifconfig peer
  std::optional<uint32_t> metric;
};

struct PushedRouteIpv6 {
  std::string network;
  uint8_t prefix = 128;
  std::optional<std::string> gateway;
  std::optional<uint32_t> metric;
};

struct RedirectGateway {
  bool def1 = false;
  bool local = false;
  bool autolocal = false;
  bool bypass_dhcp = false;
  bool bypass_dns = false;
  bool block_local = false;
  bool ipv6 = false;
  bool no_ipv4 = false;  // "!ipv4"
};

// dhcp-option kinds other than the DNS and domain ones that have fields of their own.
struct PushedDhcpOption {
  std::string kind;  // e.g. "WINS", "NTP", "NBT", "DISABLE-NBT", "PROXY_HTTP"
  std::vector<std::string> values;
};

struct PushedProtocolFlags {
  bool cc_exit = false;
  bool tls_ekm = false;
  bool dyn_tls_crypt = false;
};

struct PushOptions {
  std::optional<Topology> topology;  // absent: the server's default, net30
  std::optional<PushedIfconfig> ifconfig;
  std::optional<PushedIfconfigIpv6> ifconfig_ipv6;
  std::vector<PushedRoute> routes;
  std::vector<PushedRouteIpv6> routes_ipv6;
  std::optional<std::string> route_gateway;  // an address or "dhcp"
  std::optional<uint32_t> route_metric;
  std::optional<RedirectGateway> redirect_gateway;
  std::optional<RedirectGateway> redirect_private;
  std::vector<std::string> dns_servers;     // dhcp-option DNS
  std::vector<std::string> dns6_servers;    // dhcp-option DNS6
  std::vector<std::string> domains;         // DOMAIN and ADAPTER_DOMAIN_SUFFIX
  std::vector<std::string> search_domains;  // DOMAIN-SEARCH
  std::vector<PushedDhcpOption> other_dhcp_options;
  bool block_ipv6 = false;
  bool block_outside_dns = false;
  bool register_dns = false;
  std::optional<uint32_t> ping;          // seconds
  std::optional<uint32_t> ping_restart;  // seconds
  std::optional<uint32_t> ping_exit;     // seconds
  std::optional<uint32_t> explicit_exit_notify;
  std::optional<uint32_t> peer_id;       // 0..0xFFFFFE; absent: P_DATA_V1 without peer id
  std::optional<std::string> cipher;
  bool key_derivation_tls_ekm = false;   // "key-derivation tls-ekm"
  PushedProtocolFlags protocol_flags;
  std::optional<uint32_t> tun_mtu;
  std::optional<uint32_t> inactive;
  std::vector<std::string> ignored;      // option lines skipped (unknown, filtered or malformed)

  // The data keys come from TLS-EKM when either spelling asked for it.
  bool UseTlsEkm() const { return key_derivation_tls_ekm || protocol_flags.tls_ekm; }
};

enum class PullFilterAction : uint8_t { kAccept, kIgnore, kReject };

// One "pull-filter accept|ignore|reject <text>" line of the profile: it matches a pushed option
// line that begins with the text; the first matching rule decides.
struct PullFilter {
  PullFilterAction action = PullFilterAction::kAccept;
  std::string match;
};

// One PUSH_REPLY message: its option lines, and whether more messages follow.
struct PushReplyPart {
  std::vector<std::string> options;
  bool more_follows = false;  // "push-continuation 2"
};

// Splits "PUSH_REPLY[,opt...]" (the control message without its NUL). nullopt when the text
// does not start with PUSH_REPLY or holds bytes outside printable ASCII.
std::optional<PushReplyPart> ParsePushReply(std::span<const uint8_t> message);

enum class PushOptionsError : uint8_t {
  kNone,
  kRejectedByFilter,   // a pull-filter reject rule matched
  kCompressionPushed,  // comp-lzo / compress: this client does not take compression
  kBadValue,           // a required option (ifconfig, peer-id, cipher...) is malformed
};

struct PushOptionsResult {
  PushOptionsError error = PushOptionsError::kNone;
  std::string detail;  // the offending option line
};

// Applies the option lines of a complete reply to `options`, in order, after the pull filters.
// Unknown options and malformed optional ones are recorded in `ignored` and skipped.
PushOptionsResult ApplyPushOptions(std::span<const std::string> lines,
                                   std::span<const PullFilter> filters, PushOptions& options);

// Splits one option line into words, following the profile's quoting rules (double quotes,
// single quotes, backslash escapes). nullopt for an unterminated quote.
std::optional<std::vector<std::string>> SplitOptionWords(std::string_view line);

}  // namespace kivovpn::ovpn
