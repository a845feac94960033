// Method calls (a name and an arguments value) and reply envelopes (success with a value, or the
// error triple), the bodies of the broker pipe and of the desktop client's channels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/common/codec/broker_error.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/common/codec/typed_value_serializer.h"

namespace kivovpn::codec {

struct MethodCall {
  std::string method;
  TypedValue arguments;  // null when the call carries none

  friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

enum class EnvelopeKind : uint8_t { kInvalid, kSuccess, kError };

struct DecodedEnvelope {
  EnvelopeKind kind = EnvelopeKind::kInvalid;
  TypedValue result;  // kSuccess: the result value, null when there is none
  BrokerError error;  // kError
};

inline constexpr uint8_t kSuccessEnvelopeByte = 0;
inline constexpr uint8_t kErrorEnvelopeByte = 1;

// Stateless: one instance may be shared by threads.
class MethodCallCodec {
 public:
  // The name as a string value, then the arguments (null when absent).
  std::vector<uint8_t> EncodeMethodCall(std::string_view method,
                                        const std::optional<TypedValue>& arguments) const;

  // No call when the first value is not a string, or when the body is damaged (cut short, an
  // oversized count, too deep, an unknown tag): zero-filled contents must not pass as a request.
  // Bytes after the arguments are not looked at.
  std::optional<MethodCall> DecodeMethodCall(std::span<const uint8_t> body,
                                             ReadDiagnostics* diagnostics = nullptr) const;

  std::vector<uint8_t> EncodeSuccessEnvelope(const std::optional<TypedValue>& result) const;
  // An empty message is written as null, absent details as null.
  std::vector<uint8_t> EncodeErrorEnvelope(std::string_view code, std::string_view message,
                                           const std::optional<TypedValue>& details) const;
  std::vector<uint8_t> EncodeErrorEnvelope(const BrokerError& error) const;

  // Invalid for an empty body, another first byte, a code that is not a string, a message that
  // is neither string nor null, and a damaged body (a reply cut short must not read as success).
  DecodedEnvelope DecodeEnvelope(std::span<const uint8_t> body,
                                 ReadDiagnostics* diagnostics = nullptr) const;
};

}  // namespace kivovpn::codec
