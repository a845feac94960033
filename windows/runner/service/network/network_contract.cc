/*
 * Records what network settings a connection should end up with, and later measures the settings
 * the server pushed against that record. BuildNetworkContract turns the request into canonical
 * text inside a CommandControl. After the push, CheckPulledNetworkContract reduces the capture to
 * the same NetworkLists form and passes it to the active control, where a nonzero mask becomes a
 * recorded failure. Both sides take their route texts from the same constant arrays, which the
 * exact text comparison of routes depends on. The contract has to be in the active control before
 * the check runs.
 */
#include "windows/runner/service/network/network_contract.h"

#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/network/canonical_prefix.h"

namespace kivovpn::network {
namespace {

using platform::IpFamily;

constexpr const char* kIpv4HalfRoutes[] = {"0.0.0.0/1", "128.0.0.0/1"};
constexpr const char* kIpv6HalfRoutes[] = {"::/1", "8000::/1"};

const ovpn::TunAddress* PushedAddress(const ovpn::TunBuilderCapture& pull, int index) {
  // An index outside the vector, negative ones included, yields null, which the callers read as no
  // address of that family. Otherwise the pointer refers into `pull` and must not outlive it.
  if (index < 0 || static_cast<size_t>(index) >= pull.tunnel_addresses.size()) return nullptr;
  return &pull.tunnel_addresses[static_cast<size_t>(index)];
}

const ovpn::TunAddress* PushedIpv6Address(const ovpn::TunBuilderCapture& pull) {
  return pull.block_ipv6 ? nullptr : PushedAddress(pull, pull.tunnel_address_index_ipv6);
}

// The canonical text of an address, else `otherwise`.
std::string CanonicalAddress(const std::string& text, const std::string& otherwise) {
  // Text with an embedded NUL never reaches the parser, so it cannot pass for the address in front
  // of the NUL.
  if (text.find('\0') != std::string::npos) return otherwise;
  const auto parsed = platform::ParseIpAddress(text);
  return parsed ? platform::FormatIpAddress(*parsed) : otherwise;
}

}  // namespace

bool BuildNetworkContract(const std::vector<std::string>& addresses, Ipv6Tunnel ipv6,
                          const std::vector<std::string>& dns_servers, CommandControl* out) {
  const size_t wanted = ipv6 == Ipv6Tunnel::kEnabled ? 2 : 1;
  // The exact count matters because position decides the family below: entry 0 is read as IPv4,
  // entry 1 as IPv6. It also keeps `i` inside the two-element `families` array.
  if (out == nullptr || addresses.size() != wanted || dns_servers.empty()) return false;
  NetworkLists expected;
  std::vector<uint32_t> lengths;
  const IpFamily families[] = {IpFamily::kIpv4, IpFamily::kIpv6};
  for (size_t i = 0; i < addresses.size(); ++i) {
    std::string address;
    uint32_t length = 0;
    if (!CanonicalizePrefix(addresses[i], families[i], address, length)) return false;
    expected.addresses.push_back(std::move(address));
    lengths.push_back(length);
  }
  for (const auto& server : dns_servers) {
    std::string address;
    uint32_t length = 0;
    if (!CanonicalizePrefix(server + "/32", IpFamily::kIpv4, address, length)) return false;
    expected.dns_servers.push_back(std::move(address));
  }
  expected.routes.assign(std::begin(kIpv4HalfRoutes), std::end(kIpv4HalfRoutes));
  if (ipv6 == Ipv6Tunnel::kEnabled) {
    expected.routes.insert(expected.routes.end(), std::begin(kIpv6HalfRoutes),
                           std::end(kIpv6HalfRoutes));
  }
  // Results move into `out` only here, past the last check that can fail.
  out->expected = std::move(expected);
  out->expected_prefix_lengths = std::move(lengths);
  out->contract_recorded = true;
  return true;
}

std::vector<uint32_t> CollectTunnelPrefixLengths(const ovpn::TunBuilderCapture& pull) {
  std::vector<uint32_t> lengths;
  // Families are taken in the same order and under the same conditions as in
  // DescribePulledNetwork, so lengths[i] belongs to addresses[i]. CheckNetworkContract relies on
  // that pairing.
  if (const auto* ipv4 = PushedAddress(pull, pull.tunnel_address_index_ipv4)) {
    lengths.push_back(ipv4->prefix_length);
  }
  if (const auto* ipv6 = PushedIpv6Address(pull)) lengths.push_back(ipv6->prefix_length);
  return lengths;
}

NetworkLists DescribePulledNetwork(const ovpn::TunBuilderCapture& pull) {
  NetworkLists lists;
  // An address that does not parse stays as pushed, whole: it can match no canonical
  // expectation.
  if (const auto* ipv4 = PushedAddress(pull, pull.tunnel_address_index_ipv4)) {
    lists.addresses.push_back(CanonicalAddress(ipv4->address, ipv4->address));
  }
  if (const auto* ipv6 = PushedIpv6Address(pull)) {
    lists.addresses.push_back(CanonicalAddress(ipv6->address, ipv6->address));
  }
  if (pull.reroute_gw.ipv4) {
    lists.routes.assign(std::begin(kIpv4HalfRoutes), std::end(kIpv4HalfRoutes));
  }
  // A block overrides a pushed IPv6 reroute, so a contract that expects the IPv6 routes finds them
  // missing.
  if (pull.reroute_gw.ipv6 && !pull.block_ipv6) {
    lists.routes.insert(lists.routes.end(), std::begin(kIpv6HalfRoutes), std::end(kIpv6HalfRoutes));
  }
  if (!pull.dns_options.servers.empty()) {
    for (const auto& server : pull.dns_options.servers.begin()->second.addresses) {
      if (pull.block_ipv6 && server.address.find(':') != std::string::npos) continue;
      // "UNSPEC" fails canonicalization in CheckNetworkContract, so one unparsable server fails
      // the DNS check even when the expected servers are pushed beside it.
      lists.dns_servers.push_back(CanonicalAddress(server.address, "UNSPEC"));
    }
  }
  return lists;
}

NetworkCommandKind PostconditionKindOf(uint32_t mask) {
  // The first matching bit wins: routes and DNS together (4 + 8 = 12) report as a route failure. A
  // mask without the first three bits, such as the unreadable DNS rule alone, reports as DNS.
  if (mask & kNetworkCheckAdapter) return NetworkCommandKind::kPostconditionAdapter;
  if (mask & kNetworkCheckAddresses) return NetworkCommandKind::kPostconditionAddress;
  if (mask & kNetworkCheckRoutes) return NetworkCommandKind::kPostconditionRoute;
  return NetworkCommandKind::kPostconditionDns;
}

bool CheckPulledNetworkContract(const ovpn::TunBuilderCapture& pull) {
  const std::vector<uint32_t> lengths = CollectTunnelPrefixLengths(pull);
  CommandControl* control = ActiveCommandControl();
  const uint32_t mask = control == nullptr
                            ? kNetworkCheckNoContract
                            : control->CheckNetworkContract(DescribePulledNetwork(pull), lengths);
  if (mask == 0) return true;
  // The recorded failure names a single kind, while the stored mask keeps every failing bit. A
  // match leaves the stored mask as it was.
  if (control != nullptr) control->network_check_mask.store(mask);
  RecordNetworkFailure(PostconditionKindOf(mask), kNetworkMismatchCode);
  return false;
}

}  // namespace kivovpn::network
