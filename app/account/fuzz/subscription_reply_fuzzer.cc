// Fuzzes the subscription reply: only the reader's refusals may come out, and what it accepts
// never grants access under a status it does not know.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/account/api_reply_body.h"
#include "app/account/subscription_models.h"
#include "app/runtime/failure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const Subscription subscription = Subscription::FromJson(ReadReplyJsonObject(text));
    if (subscription.status == SubscriptionStatus::kUnknown && subscription.has_access) {
      std::abort();
    }
  } catch (const FormatError&) {
  } catch (const TypeError&) {
  }
  return 0;
}
