// The profile text read into the settings this engine uses: the remote, the TLS material, the
// name and certificate checks, the data ciphers and the client-side network directives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/ovpn/control_session.h"
#include "windows/runner/ovpn/push_options.h"
#include "windows/runner/platform/security/data_protector.h"

namespace kivovpn::ovpn {

// Profiles are small; a larger text is refused before it is read.
inline constexpr size_t kMaxProfileSize = 256 * 1024;

struct Profile {
  std::string remote_host;
  uint16_t remote_port = 1194;
  std::string proto = "udp";  // "udp", "udp4" or "udp6"
  std::string ca_pem;
  std::string cert_pem;
  platform::SecretBytes key_pem;
  platform::SecretBytes tls_crypt_v2_key_pem;
  std::string verify_x509_name;
  X509NameType verify_x509_type = X509NameType::kName;
  bool remote_cert_tls_server = false;
  std::optional<TlsVersionMin> tls_version_min;
  std::vector<std::string> data_ciphers;
  std::vector<PullFilter> pull_filters;
  bool auth_user_pass = false;
  bool external_key = false;  // a key held outside the profile (management-external-key)
  // Client-side network directives, merged with what the server pushes.
  std::optional<RedirectGateway> redirect_gateway;
  bool block_outside_dns = false;
  bool block_ipv6 = false;
  std::vector<std::string> dns_servers;  // dhcp-option DNS
  // hand-window: how long a key negotiation may take, in seconds (the control session's own
  // default when absent).
  std::optional<uint32_t> hand_window_seconds;
};

// Reads the profile. On failure the result is empty and `error` says why, naming the line but
// never quoting inline key material.
std::optional<Profile> ParseProfile(std::span<const uint8_t> text, std::string& error);

}  // namespace kivovpn::ovpn
