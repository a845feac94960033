/*
 * Builds the profile as one run of text in a wiping buffer, directive by directive, then the four
 * inline blocks. Request values are written exactly as they stand, so the request must first have
 * passed CheckOpenVpnImportRequest, which also yields the normalized texts in `checked`: a line
 * feed inside a name would start a directive of its own.
 */
#include "windows/runner/service/openvpn/openvpn_profile_text.h"

#include <string>
#include <string_view>


namespace kivovpn::openvpn {
namespace {

void Append(platform::SecretBytes& profile, std::string_view text) {
  profile.append({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void AppendLine(platform::SecretBytes& profile, std::string_view text) {
  Append(profile, text);
  Append(profile, "\n");
}

// The opening tag, the PEM text (it ends with a line feed) and the closing tag.
void AppendInline(platform::SecretBytes& profile, std::string_view tag,
                  const platform::SecretBytes& pem) {
  Append(profile, "<");
  Append(profile, tag);
  Append(profile, ">\n");
  profile.append(pem);
  Append(profile, "</");
  Append(profile, tag);
  Append(profile, ">\n");
}

}  // namespace

platform::SecretBytes BuildOpenVpnProfile(const OpenVpnImportRequest& request,
                                          const CheckedOpenVpnRequest& checked,
                                          const platform::SecretBytes& private_key_pem) {
  platform::SecretBytes profile;
  AppendLine(profile, "client");
  AppendLine(profile, "dev tun");
  AppendLine(profile, "proto udp4");
  Append(profile, "remote ");
  Append(profile, request.endpoint);
  AppendLine(profile, " " + std::to_string(kOpenVpnPort));
  AppendLine(profile, "nobind");
  AppendLine(profile, "remote-cert-tls server");
  Append(profile, "verify-x509-name ");
  Append(profile, request.server_name);
  AppendLine(profile, " name");
  AppendLine(profile, "allow-compression no");
  AppendLine(profile, "auth-nocache");
  Append(profile, "redirect-gateway def1");
  // Both options extend the redirect-gateway line, so its line feed waits until after them; with
  // both set it reads "redirect-gateway def1 ipv6 block-local".
  if (request.ipv6_enabled) Append(profile, " ipv6");
  if (request.settings.kill_switch) Append(profile, " block-local");
  Append(profile, "\n");
  if (request.settings.dns_protection) AppendLine(profile, "block-outside-dns");
  // A tunnel without IPv6 blocks it on the client and also ignores the IPv6 routes and addresses a
  // server may push, which would otherwise still be applied.
  if (!request.ipv6_enabled) {
    AppendLine(profile, "block-ipv6");
    AppendLine(profile, "pull-filter ignore \"route-ipv6\"");
    AppendLine(profile, "pull-filter ignore \"ifconfig-ipv6\"");
  }
  for (const std::string& server : request.dns) {
    Append(profile, "dhcp-option DNS ");
    AppendLine(profile, server);
  }
  Append(profile, "data-ciphers ");
  // The names keep the request's order and are joined by colons, so two of them give
  // "first:second". An empty list would leave the directive without a value; CheckFields refuses
  // one.
  for (size_t i = 0; i < request.ciphers.size(); ++i) {
    if (i != 0) Append(profile, ":");
    Append(profile, request.ciphers[i]);
  }
  Append(profile, "\n");
  AppendInline(profile, "ca", checked.ca_pem);
  AppendInline(profile, "cert", checked.certificate_pem);
  AppendInline(profile, "key", private_key_pem);
  AppendInline(profile, "tls-crypt-v2", checked.tls_crypt_v2_key);
  return profile;
}

}  // namespace kivovpn::openvpn
