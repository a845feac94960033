// Fuzzes the tunnel configuration reader over untrusted file bytes, and checks that what it
// accepts has the sizes the tunnel relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "windows/runner/service/wireguard/tunnel_configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::wireguard;
  const auto configuration = ParseTunnelConfiguration(std::span<const uint8_t>(data, size));
  if (!configuration) return 0;
  if (configuration->private_key.size() != 32 || configuration->addresses.empty() ||
      configuration->allowed_ips.empty() || configuration->endpoint.port == 0 ||
      (configuration->preshared_key && configuration->preshared_key->size() != 32)) {
    std::abort();
  }
  return 0;
}
