// Fuzzes the tls-crypt-v2 client key file reader over untrusted text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "windows/runner/ovpn/tls_crypt_v2_client_key.h"

// Hands the whole input to one parse. A refused input ends the run normally, while an accepted key
// whose key block or wrapped key is out of its size bounds aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::ovpn;
  const auto key = ParseTlsCryptV2ClientKey(std::span<const uint8_t>(data, size));
  if (!key) return 0;
  if (key->kc.size() != kTlsCryptKeyBlockSize || key->wrapped.size() < kMinWrappedKeySize ||
      key->wrapped.size() > kMaxWrappedKeySize) {
    std::abort();
  }
  return 0;
}
