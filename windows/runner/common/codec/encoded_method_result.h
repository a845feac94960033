// The broker's MethodReply: encodes the reply envelope as soon as the handler answers, records
// the error code for the dispatcher, and can add "ownedByAnotherUser" to a map result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/common/codec/method_reply.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::codec {

inline constexpr std::string_view kNotImplementedCode = "not_implemented";
inline constexpr std::string_view kNotImplementedMessage = "Unsupported broker operation.";
inline constexpr std::string_view kOwnedByAnotherUserKey = "ownedByAnotherUser";

// Belongs to one request on one thread. The encoded bytes are wiped when replaced or destroyed.
class EncodedMethodResult final : public MethodReply {
 public:
  EncodedMethodResult() = default;
  ~EncodedMethodResult() override;
  EncodedMethodResult(const EncodedMethodResult&) = delete;
  EncodedMethodResult& operator=(const EncodedMethodResult&) = delete;

  using MethodReply::Error;
  using MethodReply::Success;

  // With the switch on and a map value, the map is sent with "ownedByAnotherUser" set to the
  // owned-by-another-user value; any other value is sent as given. Clears the recorded code.
  void Success(std::optional<TypedValue> value) override;
  // Records the code. A message longer than the desktop client accepts is cut at a character
  // boundary within the limit.
  void Error(std::string_view code, std::string_view message,
             std::optional<TypedValue> details) override;
  // Sends and records `not_implemented`, so the dispatcher sees the request as failed.
  void NotImplemented() override;

  void SetOwnedByAnotherUser(bool owned) { owned_by_another_user_ = owned; }
  void SetAddOwnedByAnotherUser(bool add) { add_owned_by_another_user_ = add; }
  bool owned_by_another_user() const { return owned_by_another_user_; }
  bool add_owned_by_another_user() const { return add_owned_by_another_user_; }

  // Moves the encoded bytes out; the result holds none afterwards. The recorded code stays.
  platform::SecretBytes TakeBytes();
  const platform::SecretBytes& bytes() const { return bytes_; }
  // Empty until Error or NotImplemented answered.
  const std::string& error_code() const { return error_code_; }

 private:
  void Replace(std::vector<uint8_t> bytes);

  platform::SecretBytes bytes_;
  std::string error_code_;
  bool owned_by_another_user_ = false;
  bool add_owned_by_another_user_ = false;
};

}  // namespace kivovpn::codec
