// Fuzzes the identity record reader over untrusted stored bytes: an accepted record must encode
// back to exactly the bytes it was read from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "windows/runner/common/openvpn_identity/openvpn_identity_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn;
  const std::span<const uint8_t> blob(data, size);
  openvpn::OpenVpnIdentity identity;
  if (!openvpn::DecodeOpenVpnIdentity(blob, identity)) return 0;
  const platform::SecretBytes again = openvpn::EncodeOpenVpnIdentity(identity);
  if (again.size() != size || !std::equal(again.begin(), again.end(), blob.begin())) std::abort();
  openvpn::IsValidOpenVpnIdentity(identity);
  return 0;
}
