// Decodes arbitrary bytes as a value, a method call and a reply envelope, and checks that
// whatever was decoded survives encoding and decoding again unchanged and without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/common/codec/typed_value_serializer.h"

namespace {

using kivovpn::codec::DecodedEnvelope;
using kivovpn::codec::EnvelopeKind;
using kivovpn::codec::MethodCallCodec;
using kivovpn::codec::ReadDiagnostics;
using kivovpn::codec::TypedValue;
using kivovpn::codec::TypedValueSerializer;

// Unlike assert, this also works in builds that define NDEBUG, and the fuzzer reports the abort as
// a crash.
void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckValueRoundTrip(const TypedValue& value) {
  const TypedValueSerializer serializer;
  std::vector<uint8_t> bytes;
  serializer.WriteValue(bytes, value);
  // The offset 0 matches the empty vector that WriteValue started with. MethodCallCodec reserves
  // its buffers by this size, so a wrong one would defeat the single allocation.
  Check(serializer.EncodedSize(value, 0) == bytes.size());
  ReadDiagnostics diagnostics;
  size_t position = 0;
  const TypedValue again = serializer.ReadValue(bytes, position, &diagnostics);
  Check(diagnostics.faults() == 0);
  // Reading has to consume exactly what was written, with nothing left over.
  Check(position == bytes.size());
  Check(again == value);
  std::vector<uint8_t> bytes_again;
  serializer.WriteValue(bytes_again, again);
  // Comparing the bytes as well catches a difference that value equality does not see.
  Check(bytes_again == bytes);
}

void CheckCallRoundTrip(std::span<const uint8_t> data) {
  const MethodCallCodec codec;
  const auto call = codec.DecodeMethodCall(data);
  // Rejected input is a valid outcome; only accepted calls have to survive the round trip.
  if (!call) return;
  const auto again = codec.DecodeMethodCall(codec.EncodeMethodCall(call->method, call->arguments));
  Check(again.has_value() && *again == *call);
}

void CheckEnvelopeRoundTrip(std::span<const uint8_t> data) {
  const MethodCallCodec codec;
  const DecodedEnvelope envelope = codec.DecodeEnvelope(data);
  // An invalid envelope matches neither branch and has nothing to encode again.
  if (envelope.kind == EnvelopeKind::kSuccess) {
    const DecodedEnvelope again = codec.DecodeEnvelope(codec.EncodeSuccessEnvelope(envelope.result));
    Check(again.kind == EnvelopeKind::kSuccess && again.result == envelope.result);
  } else if (envelope.kind == EnvelopeKind::kError) {
    const DecodedEnvelope again = codec.DecodeEnvelope(codec.EncodeErrorEnvelope(envelope.error));
    Check(again.kind == EnvelopeKind::kError && again.error == envelope.error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  size_t position = 0;
  // No diagnostics are passed, so the value read from damaged input is checked too: whatever
  // ReadValue returns has to encode cleanly.
  CheckValueRoundTrip(TypedValueSerializer().ReadValue(input, position));
  // Even on damaged input the reader must not move past the end.
  Check(position <= size);
  CheckCallRoundTrip(input);
  CheckEnvelopeRoundTrip(input);
  return 0;
}
