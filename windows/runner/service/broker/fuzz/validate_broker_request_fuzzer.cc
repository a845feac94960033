// Runs the request validator on arbitrary bytes: it must never read outside the body, whatever
// sizes and counts the bytes declare.
#include <cstddef>
#include <cstdint>
#include <span>

#include "windows/runner/service/broker/validate_broker_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivovpn::broker::ValidateBrokerRequest(std::span<const uint8_t>(data, size));
  return 0;
}
