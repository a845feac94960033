// Fuzzes what the server says inside TLS: control messages, push replies and the options they
// carry (with a pull filter in the way), and the server's key method 2 block.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/ovpn/control_message.h"
#include "windows/runner/ovpn/key_method.h"
#include "windows/runner/ovpn/push_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::ovpn;
  const std::span<const uint8_t> input(data, size);
  (void)ParseServerKeyMethod2(input);
  (void)ParseControlMessage(input);
  if (const auto reply = ParsePushReply(input)) {
    static const std::vector<PullFilter> kFilters = {{PullFilterAction::kIgnore, "route-ipv6"},
                                                     {PullFilterAction::kReject, "dev "}};
    PushOptions options;
    (void)ApplyPushOptions(reply->options, kFilters, options);
  }
  return 0;
}
