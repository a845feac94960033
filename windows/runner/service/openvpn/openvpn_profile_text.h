// The profile text the engine evaluates for a connect: fixed directives, the request's endpoint,
// name check, protections, DNS servers and ciphers, then the inline CA, certificate, key and
// tls-crypt-v2 blocks. It carries the private key, so it lives in the wiping buffer.
#pragma once

#include <cstdint>

#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/service/openvpn/openvpn_import_request.h"
#include "windows/runner/service/openvpn/openvpn_request_checks.h"

namespace kivovpn::openvpn {

// Every server listens on the one port, over UDP and IPv4.
inline constexpr uint16_t kOpenVpnPort = 1194;

// Every line ends with a line feed; the PEM texts already end with one.
platform::SecretBytes BuildOpenVpnProfile(const OpenVpnImportRequest& request,
                                          const CheckedOpenVpnRequest& checked,
                                          const platform::SecretBytes& private_key_pem);

}  // namespace kivovpn::openvpn
