/*
 * Wipes the request while it is still owned, since the reset frees its memory, then clears the
 * identity texts; works on an empty record too.
 */
#include "windows/runner/service/openvpn/saved_openvpn_request.h"

namespace kivovpn::openvpn {

void WipeSavedOpenVpnRequest(SavedOpenVpnRequest& saved) {
  if (saved.request) saved.request->Wipe();
  saved.request.reset();
  platform::WipeAndClear(saved.caller_sid);
  saved.account_id.clear();
  saved.csr_pem.clear();
  saved.device_id.clear();
}

}  // namespace kivovpn::openvpn
