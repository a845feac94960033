/*
 * Decides whether a connect request may be used, cheapest rules first: CheckFields looks at plain
 * fields and lists, then the network contract is built, and only then are the PEM texts
 * normalized. The small predicates accept a narrow set of characters or one exact form, because
 * the profile builder later writes these values into directives unescaped. A caller may use the
 * output only after a true result.
 */
#include "windows/runner/service/openvpn/openvpn_request_checks.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "windows/runner/common/openvpn_identity/pem_normalize.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/network/connect_request_limits.h"
#include "windows/runner/service/network/ipv4_cidr.h"
#include "windows/runner/service/network/network_contract.h"

namespace kivovpn::openvpn {
namespace {

// Four numbers of three digits and three dots: 4 * 3 + 3 = 15.
constexpr size_t kMaxIpv4TextLength = 15;
constexpr size_t kMaxServerNameLength = 253;
constexpr size_t kMaxCipherNameLength = 64;
constexpr size_t kMaxCiphers = 16;

bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// 1 to `max_length` bytes, each a letter, a digit or one of `extra`.
bool IsNameOf(std::string_view text, size_t max_length, std::string_view extra) {
  if (text.empty() || text.size() > max_length) return false;
  for (const char c : text) {
    // Spaces, quotes and line feeds fail here, so a name cannot end its directive or add another
    // one.
    if (!IsAsciiLetterOrDigit(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A dotted IPv4 address of at most 15 bytes (the endpoint and each DNS server).
bool IsDottedIpv4(std::string_view text) {
  std::array<uint8_t, 4> bytes{};
  return !text.empty() && text.size() <= kMaxIpv4TextLength &&
         text.find('\0') == std::string_view::npos && platform::ParseIpv4Address(text, bytes);
}

bool IsIpv4Cidr(const std::string& text) {
  std::string address;
  std::string netmask;
  return network::ParseIpv4Cidr(text, address, netmask);
}

// A unique local IPv6 address (fc00::/7) written with the host prefix "/128".
bool IsUniqueLocalHostAddress(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  const size_t slash = text.find('/');
  // The compared part includes the slash and runs to the end of the text, so "/64" fails, and so
  // does anything after "/128".
  if (slash == std::string_view::npos || text.substr(slash) != network::kIpv6HostPrefix) {
    return false;
  }
  const std::optional<platform::IpAddress> address = platform::ParseIpAddress(text.substr(0, slash));
  // The mask drops the lowest bit of the first byte, leaving the seven bits of the prefix: 0xFC
  // and 0xFD both give 0xFC and pass, while 0xFE stays 0xFE and fails.
  return address && address->family == platform::IpFamily::kIpv6 &&
         (address->bytes[0] & 0xFE) == 0xFC;
}

bool AreTunnelAddressesAllowed(const OpenVpnImportRequest& request) {
  // CheckFields tests only `address` as a CIDR; requiring the list's first entry to equal it
  // extends that test to the list the contract is built from.
  if (request.addresses.empty() || request.addresses.front() != request.address) return false;
  if (request.ipv6_enabled) {
    // With IPv6 the order is fixed: the IPv4 entry comes first and the IPv6 entry second, in both
    // lists. Unlike the case below, an empty allowed list is refused.
    return request.addresses.size() == 2 && IsUniqueLocalHostAddress(request.addresses[1]) &&
           request.allowed_ips.size() == 2 &&
           request.allowed_ips[0] == network::kDefaultRouteIpv4 &&
           request.allowed_ips[1] == network::kDefaultRouteIpv6;
  }
  return request.addresses.size() == 1 &&
         (request.allowed_ips.empty() || (request.allowed_ips.size() == 1 &&
                                          request.allowed_ips[0] == network::kDefaultRouteIpv4));
}

// A view, not a copy: it is valid only while the string lives and stays unchanged.
std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool CheckFields(const OpenVpnImportRequest& request) {
  if (!IsDottedIpv4(request.endpoint) || !IsIpv4Cidr(request.address) ||
      !IsNameOf(request.server_name, kMaxServerNameLength, "-._") ||
      !request.remote_cert_tls_server) {
    return false;
  }
  // The counts come before the loops: an empty list would pass a loop that runs zero times, and
  // the upper bounds limit how many entries are parsed.
  if (request.ciphers.empty() || request.ciphers.size() > kMaxCiphers || request.dns.empty() ||
      request.dns.size() > network::kMaxConnectDnsServers) {
    return false;
  }
  if (!AreTunnelAddressesAllowed(request)) return false;
  for (const std::string& cipher : request.ciphers) {
    if (!IsNameOf(cipher, kMaxCipherNameLength, "-_")) return false;
  }
  for (const std::string& server : request.dns) {
    if (!IsDottedIpv4(server)) return false;
  }
  return true;
}

}  // namespace

void CheckedOpenVpnRequest::WipeTexts() {
  certificate_pem.clear();
  ca_pem.clear();
  tls_crypt_v2_key.clear();
}

bool CheckOpenVpnImportRequest(const OpenVpnImportRequest& request, CheckedOpenVpnRequest& out) {
  // Wiping first means a reused `out` holds no text of an earlier request when the field or
  // contract checks return early.
  out.WipeTexts();
  if (!CheckFields(request) ||
      !network::BuildNetworkContract(
          request.addresses,
          request.ipv6_enabled ? network::Ipv6Tunnel::kEnabled : network::Ipv6Tunnel::kDisabled,
          request.dns, &out.contract)) {
    return false;
  }
  if (!NormalizeCertificatePem(Bytes(request.certificate_pem), PemBlockCount::kOne,
                               out.certificate_pem) ||
      !NormalizeCertificatePem(Bytes(request.ca_certificate_pem), PemBlockCount::kSeveral,
                               out.ca_pem) ||
      !NormalizeTlsCryptV2ClientKey(Bytes(request.tls_crypt_v2_client_key),
                                    out.tls_crypt_v2_key)) {
    // A later text can fail after earlier ones were stored, so all three are wiped together. The
    // contract is not cleared by this.
    out.WipeTexts();
    return false;
  }
  return true;
}

}  // namespace kivovpn::openvpn
