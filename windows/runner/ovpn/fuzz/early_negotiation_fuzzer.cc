// Fuzzes the reader of the records in the server's hard reset over untrusted payloads, with the
// writer as its check: a flags record written after any list the reader takes is read back as
// those flags (the last record counts), and the list stays readable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "windows/runner/ovpn/early_negotiation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::ovpn;
  const std::span<const uint8_t> payload(data, size);
  const auto parsed = ParseEarlyNegotiation(payload);
  // The flags to append come from the input's first two bytes, so every value is reached.
  const uint16_t flags = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  std::vector<uint8_t> written;
  AppendEarlyNegotiationFlags(flags, written);
  const auto alone = ParseEarlyNegotiation(written);
  if (!alone || !alone->flags_present || alone->flags != flags) std::abort();
  if (!parsed) return 0;
  std::vector<uint8_t> extended(payload.begin(), payload.end());
  AppendEarlyNegotiationFlags(flags, extended);
  const auto again = ParseEarlyNegotiation(extended);
  if (!again || !again->flags_present || again->flags != flags ||
      again->resend_wrapped_key() != ((flags & kEarlyNegotiationResendWrappedKey) != 0)) {
    std::abort();
  }
  return 0;
}
