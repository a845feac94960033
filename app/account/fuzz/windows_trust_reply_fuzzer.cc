// Fuzzes the Windows trust verdict on the channel's binary encoding: only the check's refusals may
// come out, and what it accepts is never a trust without its anchor or an anchor without trust.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/account/windows_trust_reply.h"
#include "app/runtime/failure.h"
#include "windows/runner/common/codec/typed_value_serializer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn;
  size_t position = 0;
  const codec::TypedValue reply =
      codec::TypedValueSerializer().ReadValue(std::span<const uint8_t>(data, size), position);
  try {
    const app::WindowsTrustVerdict verdict = app::CheckWindowsTrustReply(reply);
    if (verdict.trusted != verdict.anchor_der.has_value()) std::abort();
    if (verdict.anchor_der && (verdict.anchor_der->empty() || verdict.anchor_der->size() > 65536)) {
      std::abort();
    }
    if (verdict.trusted && (verdict.trust_status.value_or(0) != 0 ||
                            verdict.windows_error.value_or(0) != 0)) {
      std::abort();
    }
    if (verdict.trust_status.has_value() != verdict.windows_error.has_value()) std::abort();
  } catch (const app::FormatError&) {
  }
  return 0;
}
