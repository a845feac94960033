/*
 * Turns a handler's answer into reply bytes at once and holds them until they are taken. Success
 * and Error build an envelope with MethodCallCodec and pass it to Replace, while NotImplemented
 * goes through Error. A later answer replaces both the bytes and the recorded code of an earlier
 * one.
 */
#include "windows/runner/common/codec/encoded_method_result.h"

#include <utility>

#include "windows/runner/common/codec/broker_error.h"
#include "windows/runner/common/codec/method_call_codec.h"

namespace kivovpn::codec {
namespace {

// The longest prefix within `limit` bytes that does not end inside a UTF-8 sequence.
std::string_view ClampUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // Steps back while the first byte to be dropped is a continuation byte. With limit 2, the bytes
  // 61 c3 a9 are cut to 61, as a9 belongs to c3.
  size_t end = limit;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

EncodedMethodResult::~EncodedMethodResult() = default;

void EncodedMethodResult::Replace(std::vector<uint8_t> bytes) {
  // The codec returns an ordinary vector, so its contents are copied and the source is then wiped.
  bytes_.assign(bytes);
  platform::WipeAndClear(bytes);
}

void EncodedMethodResult::Success(std::optional<TypedValue> value) {
  error_code_.clear();
  const MethodCallCodec codec;
  if (add_owned_by_another_user_ && value && value->IsMap()) {
    TypedValueMap map = *value->AsMap();
    // Overwrites an entry the handler may have set under this key.
    map.insert_or_assign(TypedValue(kOwnedByAnotherUserKey), TypedValue(owned_by_another_user_));
    Replace(codec.EncodeSuccessEnvelope(TypedValue(std::move(map))));
    return;
  }
  Replace(codec.EncodeSuccessEnvelope(value));
}

void EncodedMethodResult::Error(std::string_view code, std::string_view message,
                                std::optional<TypedValue> details) {
  error_code_.assign(code);
  Replace(MethodCallCodec().EncodeErrorEnvelope(
      code, ClampUtf8(message, kMaxBrokerErrorMessageBytes), details));
}

void EncodedMethodResult::NotImplemented() {
  Error(kNotImplementedCode, kNotImplementedMessage, std::nullopt);
}

platform::SecretBytes EncodedMethodResult::TakeBytes() { return std::exchange(bytes_, {}); }

}  // namespace kivovpn::codec
