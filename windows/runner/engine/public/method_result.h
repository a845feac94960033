// The answer to one method call on a channel: success with a value, the error triple, or not
// implemented, encoded as the codec's reply envelope and sent back exactly once.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "windows/runner/common/codec/method_reply.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/engine/public/binary_messenger.h"

namespace kivovpn::engine {

// The error a caller gets when a handler lets its result go unanswered: a dropped result is a
// fault of the handler, which the caller must not take for an unknown method.
inline constexpr std::string_view kNoReplyCode = "no_reply";
inline constexpr std::string_view kNoReplyMessage = "The method handler ended without answering.";

// Only the first answer is sent; later ones are ignored. May be kept and answered later on the
// UI thread (say, when a worker's result arrives).
class MethodResult final : public codec::MethodReply {
 public:
  explicit MethodResult(std::unique_ptr<BinaryResponder> responder);
  ~MethodResult() override;
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  using codec::MethodReply::Error;
  using codec::MethodReply::Success;
  void Success(std::optional<codec::TypedValue> value) override;
  void Error(std::string_view code, std::string_view message,
             std::optional<codec::TypedValue> details) override;
  // Sent as an empty reply, as for a channel without a handler.
  void NotImplemented() override;

  bool answered() const { return responder_ == nullptr; }

 private:
  std::unique_ptr<BinaryResponder> responder_;
};

}  // namespace kivovpn::engine
