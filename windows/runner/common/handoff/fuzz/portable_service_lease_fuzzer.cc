// Feeds arbitrary bytes to the lease reader: any input must be refused or accepted without a fault,
// and an accepted one must come back unchanged through an encode and a second read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "windows/runner/common/handoff/portable_service_lease.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivovpn_handoff::PortableServiceLease lease;
  if (kivovpn_handoff::DecodeLeaseRecord(std::span<const uint8_t>(data, size), lease)) {
    kivovpn_handoff::PortableServiceLease again;
    if (!kivovpn_handoff::DecodeLeaseRecord(kivovpn_handoff::EncodeLeaseRecord(lease), again) ||
        !(again == lease)) {
      std::abort();
    }
  }
  return 0;
}
