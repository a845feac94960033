// Every rule an OpenVPN connect request must meet before the engine uses it, and what the checks
// yield: the session's network contract and the three PEM texts in normalized form.
#pragma once

#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/openvpn/openvpn_import_request.h"

namespace kivovpn::openvpn {

struct CheckedOpenVpnRequest {
  network::CommandControl contract;  // only its contract fields are set
  platform::SecretBytes certificate_pem;
  platform::SecretBytes ca_pem;
  platform::SecretBytes tls_crypt_v2_key;

  // Zero-fills the three normalized texts.
  void WipeTexts();
};

// The endpoint, address, server name, remote-certificate flag, cipher and DNS counts, addresses
// and allowed IPs (with and without IPv6), each cipher and DNS server, the network contract and the
// three PEM texts, in that order. False at the first failing rule, with `out`'s texts wiped.
bool CheckOpenVpnImportRequest(const OpenVpnImportRequest& request, CheckedOpenVpnRequest& out);

}  // namespace kivovpn::openvpn
