/*
 * Turns the account service's requests into grants that the lab's own servers accept. For
 * WireGuard the device's key is added to the peer first, then the matching grant is returned. An
 * OpenVPN profile takes two calls, one for the server's description and one for the signed
 * certificate, which brings the tunnel address. Both depend on whether a server was set: without
 * one, the first falls back to the synthetic provisioner and the second issues nothing. Refusals
 * leave as exceptions.
 */
#include "app/testing/driver/testing/lab_provisioner.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "windows/runner/ovpn/testing/tls_crypt_v2_test_keys.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/wireguard/testing/lab_connect_request.h"

namespace kivovpn::app::driver::testing {
namespace {

// The certificate's end of validity as the account service writes it; empty when unreadable.
std::string NotAfterOf(const std::string& certificate_pem) {
  // The BIO reads the string's bytes in place without copying them, so the string has to outlive
  // it.
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())), &BIO_free);
  if (!bio) return {};
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  std::tm end{};
  // The end time belongs to the certificate and is not freed separately. A missing certificate is
  // caught before it is used.
  if (!certificate || ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &end) != 1) return {};
  char text[64];
  // tm counts years from 1900 and months from 0: 125, 0, 9 is written as 2025-01-09. The
  // conversion gives UTC, hence the Z.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", end.tm_year + 1900,
                end.tm_mon + 1, end.tm_mday, end.tm_hour, end.tm_min, end.tm_sec);
  return text;
}

}  // namespace

account_service::WireGuardPeerGrant LabProvisioner::AddWireGuardPeer(
    const account_service::WireGuardPeerRequest& request) {
  const std::string address = std::string(wireguard::testing::kClientTunnelAddress) + "/32";
  std::string reason;
  // The peer has to know the key before the grant goes out, since WireGuard does not answer a
  // handshake from an unknown key.
  if (!peer_.AddPeer(request.public_key, address, reason)) {
    throw std::runtime_error("the lab's peer refused the device: " + reason);
  }
  // An override changes the endpoint alone; the key and address still belong to the real peer.
  return {.endpoint = wireguard_endpoint_.value_or(wireguard::testing::PeerEndpoint()),
          .server_public_key = server_public_key_,
          .address = address,
          .address6 = std::nullopt,
          .dns = {kLabDnsServer}};
}

void LabProvisioner::RemoveWireGuardPeer(const std::string&) {}

account_service::OpenVpnServer LabProvisioner::OpenVpnServerFor(const std::string& location_id,
                                                                uint32_t device_number, bool ipv6) {
  // Once a server is set, the location, device number and IPv6 wish are ignored and each request
  // gets that same server.
  if (!openvpn_server_) return synthetic_.OpenVpnServerFor(location_id, device_number, ipv6);
  const ovpn::testing::OpenVpnTestServer& server = *openvpn_server_;
  // A fresh client key for every profile, wrapped with the running server's own key.
  std::string error;
  // The counter rises before use, so the files are profile-1.key, profile-2.key and so on, without
  // a repeat from this object.
  const std::filesystem::path client_key =
      server.folder() / ("profile-" + std::to_string(++client_keys_made_) + ".key");
  const std::optional<ovpn::testing::SecretText> key = ovpn::testing::MakeTlsCryptV2Keys(
      server.folder() / "tls-crypt-v2-server.key", client_key, error);
  std::error_code ignored;
  // Removed before the result is checked, so a failed attempt leaves no key file either. The error
  // code keeps a file that was never written from throwing.
  std::filesystem::remove(client_key, ignored);
  if (!key) throw std::runtime_error("no tls-crypt-v2 client key: " + error);
  return {.endpoint = ovpn::testing::OpenVpnTestServer::kAddress,
          .server_name = server.options().server_name,
          .ciphers = server.options().data_ciphers,
          .dns = {server.server_tunnel_address()},
          // Replaced by the address of the certificate issued for the profile.
          .address = {},
          .address6 = std::nullopt,
          .ca_certificate_pem = server.pki().ca_pem(),
          .tls_crypt_v2_client_key_pem = std::string(key->begin(), key->end())};
}

std::optional<account_service::OpenVpnClientCertificate> LabProvisioner::IssueOpenVpnCertificate(
    const std::string& csr_pem, const std::string&) {
  // Nothing returned means there is no OpenVPN server, which callers can tell from a refused
  // request, as that throws.
  if (!openvpn_server_) return std::nullopt;
  std::string error;
  const std::optional<ovpn::testing::IssuedCertificate> issued =
      openvpn_server_->IssueForRequest(csr_pem, error);
  if (!issued) throw std::runtime_error("the lab's OpenVPN server refused the request: " + error);
  return account_service::OpenVpnClientCertificate{.certificate_pem = issued->certificate_pem,
                                                   .not_after = NotAfterOf(issued->certificate_pem),
                                                   .address = issued->tunnel_address + "/24"};
}

}  // namespace kivovpn::app::driver::testing
