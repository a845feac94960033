// Fuzzes the lab's packet summaries over untrusted bytes: whatever arrives on a captured link, the
// reader must never read past the packet or loop on an extension header chain.
#include <cstddef>
#include <cstdint>
#include <span>

#include "windows/runner/platform/network/testing/lab_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  const auto packet = ReadLabPacket(std::span<const uint8_t>(data, size));
  if (packet) {
    (void)Describe(*packet);
    (void)IsLinkHousekeeping(*packet);
  }
  return 0;
}
