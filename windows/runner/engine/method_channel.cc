/*
 * Carries method calls and their responses over a binary messenger, using the method call codec in
 * both directions. An outgoing call is encoded, sent and wiped, and its reply comes back through
 * DecodeMethodResponse. An incoming message is decoded and given to the current handler together
 * with a MethodResult that owns the responder. The handler sits in a shared State, which the
 * messenger's closure sees only weakly.
 */
#include "windows/runner/engine/public/method_channel.h"

#include <utility>
#include <vector>

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::engine {

// Owned by the channel; the messenger's handler reaches it only through a weak pointer, so a
// destroyed channel's handler and its captures are gone at once.
struct MethodChannel::State {
  std::string name;
  MethodCallHandler handler;
};

MethodResponse DecodeMethodResponse(std::span<const uint8_t> reply) {
  MethodResponse response;
  // Empty bytes are how a peer says that nothing handled the call (see
  // MethodResult::NotImplemented), so they are not decoded and the response keeps its default
  // kind.
  if (reply.empty()) return response;
  codec::DecodedEnvelope envelope = codec::MethodCallCodec().DecodeEnvelope(reply);
  switch (envelope.kind) {
    case codec::EnvelopeKind::kSuccess:
      response.kind = MethodResponse::Kind::kSuccess;
      response.value = std::move(envelope.result);
      break;
    case codec::EnvelopeKind::kError:
      response.kind = MethodResponse::Kind::kError;
      response.error = std::move(envelope.error);
      break;
    // A reply that does not decode reaches the callback as an error with kInvalidReplyCode, so
    // callers have no separate failure path to handle.
    case codec::EnvelopeKind::kInvalid:
      response.kind = MethodResponse::Kind::kError;
      response.error.code = kInvalidReplyCode;
      break;
  }
  return response;
}

MethodChannel::MethodChannel(std::string name, BinaryMessenger& messenger)
    : messenger_(messenger), state_(std::make_shared<State>()) {
  state_->name = std::move(name);
}

// The messenger is not told: its closure stays registered, finds the weak pointer expired and
// answers later messages with the empty reply.
MethodChannel::~MethodChannel() = default;

const std::string& MethodChannel::name() const { return state_->name; }

void MethodChannel::SetMethodCallHandler(MethodCallHandler handler) {
  if (!handler) {
    state_->handler = nullptr;
    messenger_.SetMessageHandler(state_->name, nullptr);
    return;
  }
  state_->handler = std::move(handler);
  messenger_.SetMessageHandler(state_->name, [weak_state = std::weak_ptr<State>(state_)](
                                                 std::span<const uint8_t> message,
                                                 std::unique_ptr<BinaryResponder> responder) {
    // The lock keeps the State alive to the end of this call, even if the handler destroys the
    // channel.
    const std::shared_ptr<State> state = weak_state.lock();
    std::optional<codec::MethodCall> call = codec::MethodCallCodec().DecodeMethodCall(message);
    if (!state || !state->handler || !call) {
      responder->Send({});
      return;
    }
    // A copy: the handler may replace itself, or destroy the channel, while it runs.
    const MethodCallHandler handler = state->handler;
    handler(*call, std::make_unique<MethodResult>(std::move(responder)));
  });
}

void MethodChannel::InvokeMethod(std::string_view method,
                                 std::optional<codec::TypedValue> arguments) {
  std::vector<uint8_t> message = codec::MethodCallCodec().EncodeMethodCall(method, arguments);
  // No reply callback is passed, so whatever the peer answers is dropped.
  messenger_.Send(state_->name, message);
  // Arguments may hold secrets, so the encoded bytes are wiped as soon as Send returns; a
  // messenger that delivers later needs its own copy.
  platform::WipeAndClear(message);
}

void MethodChannel::InvokeMethod(std::string_view method,
                                 std::optional<codec::TypedValue> arguments,
                                 MethodResponseCallback callback) {
  std::vector<uint8_t> message = codec::MethodCallCodec().EncodeMethodCall(method, arguments);
  messenger_.Send(state_->name, message,
                  [callback = std::move(callback)](std::span<const uint8_t> reply) {
                    // The callback may already run inside Send, when the peer answers at once. An
                    // empty callback is allowed.
                    if (callback) callback(DecodeMethodResponse(reply));
                  });
  platform::WipeAndClear(message);
}

}  // namespace kivovpn::engine
