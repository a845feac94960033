// Any bytes as a broker reply: the bounds check never reads past the end, never recurses without
// limit and never throws.
#include <cstddef>
#include <cstdint>
#include <span>

#include "windows/runner/client/broker/broker_reply_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivovpn::client::broker::IsWellFormedBrokerReply(std::span<const uint8_t>(data, size));
  return 0;
}
