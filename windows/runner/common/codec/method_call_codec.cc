/*
 * Writes method calls and reply envelopes as a run of typed values and reads them back. An encoder
 * lists its values, ReservedFor measures them, and WriteAll appends them in the same order, after
 * a leading kind byte in the case of an envelope. The decoders move one position through the body
 * and count faults in a local ReadDiagnostics, so damage is noticed even if the caller asks for no
 * diagnostics.
 */
#include "windows/runner/common/codec/method_call_codec.h"

#include <utility>

namespace kivovpn::codec {
namespace {

// Returns a reference into the argument or to a static null, so callers can take its address; it
// is valid only as long as the argument lives.
const TypedValue& OrNull(const std::optional<TypedValue>& value) {
  static const TypedValue kNull;
  return value ? *value : kNull;
}

// Sized up front so the vector never reallocates: request and reply bodies may hold secrets,
// and a reallocation would leave an unwiped copy behind.
std::vector<uint8_t> ReservedFor(std::initializer_list<const TypedValue*> values, size_t prefix) {
  const TypedValueSerializer serializer;
  // `prefix` counts the bytes the caller writes before the values: 0 for a call, 1 for the kind
  // byte of an envelope.
  size_t size = prefix;
  // Each value is measured at the offset where it will be written, which is why the running size
  // is passed along.
  for (const TypedValue* value : values) size += serializer.EncodedSize(*value, size);
  std::vector<uint8_t> out;
  out.reserve(size);
  return out;
}

void WriteAll(std::vector<uint8_t>& out, std::initializer_list<const TypedValue*> values) {
  const TypedValueSerializer serializer;
  for (const TypedValue* value : values) serializer.WriteValue(out, *value);
}

}  // namespace

std::vector<uint8_t> MethodCallCodec::EncodeMethodCall(
    std::string_view method, const std::optional<TypedValue>& arguments) const {
  const TypedValue name(method);
  std::vector<uint8_t> out = ReservedFor({&name, &OrNull(arguments)}, 0);
  WriteAll(out, {&name, &OrNull(arguments)});
  return out;
}

std::optional<MethodCall> MethodCallCodec::DecodeMethodCall(std::span<const uint8_t> body,
                                                            ReadDiagnostics* diagnostics) const {
  const TypedValueSerializer serializer;
  ReadDiagnostics faults;
  size_t position = 0;
  TypedValue name = serializer.ReadValue(body, position, &faults);
  std::optional<MethodCall> call;
  // Without a string name the arguments are not read. The caller can then get no call and yet a
  // fault count of zero, for instance when the body starts with an intact null.
  if (name.IsString()) {
    TypedValue arguments = serializer.ReadValue(body, position, &faults);
    if (faults.faults() == 0) call = MethodCall{*name.AsString(), std::move(arguments)};
  }
  if (diagnostics) *diagnostics = faults;
  return call;
}

std::vector<uint8_t> MethodCallCodec::EncodeSuccessEnvelope(
    const std::optional<TypedValue>& result) const {
  std::vector<uint8_t> out = ReservedFor({&OrNull(result)}, 1);
  out.push_back(kSuccessEnvelopeByte);
  WriteAll(out, {&OrNull(result)});
  return out;
}

std::vector<uint8_t> MethodCallCodec::EncodeErrorEnvelope(
    std::string_view code, std::string_view message,
    const std::optional<TypedValue>& details) const {
  const TypedValue code_value(code);
  const TypedValue message_value = message.empty() ? TypedValue() : TypedValue(message);
  // Named so that measuring and writing use the same list. It holds pointers to the two locals
  // above and to `details`, all of which outlive both uses.
  const std::initializer_list<const TypedValue*> values = {&code_value, &message_value,
                                                           &OrNull(details)};
  std::vector<uint8_t> out = ReservedFor(values, 1);
  out.push_back(kErrorEnvelopeByte);
  WriteAll(out, values);
  return out;
}

std::vector<uint8_t> MethodCallCodec::EncodeErrorEnvelope(const BrokerError& error) const {
  return EncodeErrorEnvelope(error.code, error.message, error.details);
}

DecodedEnvelope MethodCallCodec::DecodeEnvelope(std::span<const uint8_t> body,
                                                ReadDiagnostics* diagnostics) const {
  const TypedValueSerializer serializer;
  ReadDiagnostics faults;
  DecodedEnvelope envelope;
  // Skips the kind byte; an empty body never uses this position.
  size_t position = 1;
  if (body.empty()) {
    ++faults.truncated;
  } else if (body[0] == kSuccessEnvelopeByte) {
    envelope.result = serializer.ReadValue(body, position, &faults);
    envelope.kind = EnvelopeKind::kSuccess;
  } else if (body[0] == kErrorEnvelopeByte) {
    // All three values are read before their types are checked, so damage in the details also
    // counts against an otherwise good code and message.
    TypedValue code = serializer.ReadValue(body, position, &faults);
    TypedValue message = serializer.ReadValue(body, position, &faults);
    TypedValue details = serializer.ReadValue(body, position, &faults);
    if (code.IsString() && (message.IsString() || message.IsNull())) {
      envelope.kind = EnvelopeKind::kError;
      envelope.error.code = *code.AsString();
      if (message.IsString()) envelope.error.message = *message.AsString();
      if (!details.IsNull()) envelope.error.details = std::move(details);
    }
  }
  // Drops whatever was filled in before the fault. A body of only the success byte sets kSuccess
  // above, and the missing value then turns it back into kInvalid here. An unknown first byte
  // stays kInvalid with no fault counted.
  if (faults.faults() != 0) envelope = DecodedEnvelope();
  if (diagnostics) *diagnostics = faults;
  return envelope;
}

}  // namespace kivovpn::codec
