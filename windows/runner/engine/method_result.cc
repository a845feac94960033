/*
 * Answers one method call through its binary responder, exactly once. Success, Error and
 * NotImplemented each take the responder out of responder_ before sending, and a later answer
 * finds it null and does nothing. Success and Error send an encoded envelope, while NotImplemented
 * sends empty bytes.
 */
#include "windows/runner/engine/public/method_result.h"

#include <utility>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::engine {
namespace {

// Reply values may hold secrets (the secure store's): the envelope is wiped once it is sent.
void SendAndWipe(BinaryResponder& responder, std::vector<uint8_t> envelope) {
  responder.Send(envelope);
  platform::WipeAndClear(envelope);
}

}  // namespace

MethodResult::MethodResult(std::unique_ptr<BinaryResponder> responder)
    : responder_(std::move(responder)) {}

MethodResult::~MethodResult() {
  // A handler that drops its result without answering still gives the caller an error, so the
  // caller is not left waiting.
  if (responder_) Error(kNoReplyCode, kNoReplyMessage, std::nullopt);
}

void MethodResult::Success(std::optional<codec::TypedValue> value) {
  if (!responder_) return;
  // Moved out before sending, so a nested call or the destructor cannot answer again.
  const auto responder = std::move(responder_);
  SendAndWipe(*responder, codec::MethodCallCodec().EncodeSuccessEnvelope(value));
}

void MethodResult::Error(std::string_view code, std::string_view message,
                         std::optional<codec::TypedValue> details) {
  if (!responder_) return;
  const auto responder = std::move(responder_);
  SendAndWipe(*responder, codec::MethodCallCodec().EncodeErrorEnvelope(code, message, details));
}

void MethodResult::NotImplemented() {
  if (!responder_) return;
  const auto responder = std::move(responder_);
  responder->Send({});
}

}  // namespace kivovpn::engine
