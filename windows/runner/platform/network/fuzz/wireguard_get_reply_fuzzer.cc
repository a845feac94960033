// Fuzzes the reader of a user-space WireGuard device's `get=1` and `set=1` replies over untrusted
// bytes: it must never read past the reply, whatever the device (or a stand-in) wrote.
#include <cstddef>
#include <cstdint>
#include <span>

#include "windows/runner/platform/network/wireguard_uapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  const std::span<const uint8_t> bytes(data, size);
  (void)ReadWireGuardGetReply(bytes);
  (void)ReadWireGuardSetReply(bytes);
  return 0;
}
