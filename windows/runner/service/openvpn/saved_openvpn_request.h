// The last accepted connect request, kept for openvpn.reconnect with the identity it was made with:
// the caller's account SID, and the identity's account id, certificate request and device id.
#pragma once

#include <memory>
#include <string>

#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/service/openvpn/openvpn_import_request.h"

namespace kivovpn::openvpn {

struct SavedOpenVpnRequest {
  std::unique_ptr<OpenVpnImportRequest> request;  // none: no request is saved
  std::string caller_sid;
  platform::SecretBytes account_id;
  platform::SecretBytes csr_pem;
  platform::SecretBytes device_id;

  bool present() const { return request != nullptr; }
};

// Zero-fills every text (the request's and the four identity texts) and forgets the request.
void WipeSavedOpenVpnRequest(SavedOpenVpnRequest& saved);

}  // namespace kivovpn::openvpn
