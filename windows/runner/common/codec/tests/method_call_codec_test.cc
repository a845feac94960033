#include "windows/runner/common/codec/method_call_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/common/testing/hex.h"

namespace kivovpn::codec {
namespace {

using testing::FromHex;
using testing::ToHex;

// Calls and envelopes byte for byte; padding counts from the first byte of the body, so the
// envelope byte and the method name shift it.
TEST(MethodCallCodec, GoldenBodies) {
  const MethodCallCodec codec;
  const TypedValueMap args{{"b", true}, {"a", 0.5}};
  struct Case {
    std::string name;
    std::vector<uint8_t> encoded;
    std::string_view hex;
  };
  const Case cases[] = {
      {"call without arguments", codec.EncodeMethodCall("x", std::nullopt), "07 01 78 00"},
      {"shutdown", codec.EncodeMethodCall("broker.shutdown", TypedValue()),
       "07 0f 62726f6b65722e73687574646f776e 00"},
      {"call with a map", codec.EncodeMethodCall("x", TypedValue(args)),
       "07 01 78 0d 02 07 01 61 06 00000000000000 000000000000e03f 07 01 62 01"},
      {"success without a value", codec.EncodeSuccessEnvelope(std::nullopt), "00 00"},
      {"success with an int32 array", codec.EncodeSuccessEnvelope(std::vector<int32_t>{5}),
       "00 09 01 00 05000000"},
      {"error with empty message", codec.EncodeErrorEnvelope("e", "", std::nullopt),
       "01 07 01 65 00 00"},
      {"error with message and details",
       codec.EncodeErrorEnvelope("e", "m", TypedValueMap{{"stage", "s"}}),
       "01 07 01 65 07 01 6d 0d 01 07 05 7374616765 07 01 73"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToHex(c.encoded), ToHex(FromHex(c.hex))) << c.name;
}

TEST(MethodCallCodec, DecodesCalls) {
  const MethodCallCodec codec;
  struct Case {
    std::string_view hex;
    std::optional<MethodCall> expected;
  };
  const Case cases[] = {
      {"07 01 78 00", MethodCall{"x", TypedValue()}},
      {"05 01 78 03 07000000", MethodCall{"x", TypedValue(int32_t{7})}},  // tag 5 is a string
      {"07 01 78 00 ff ff", MethodCall{"x", TypedValue()}},  // trailing bytes are not looked at
      {"", std::nullopt},
      {"00 00", std::nullopt},                 // the name is not a string
      {"03 01000000 00", std::nullopt},        // the name is not a string
      {"07 01 78", std::nullopt},              // no arguments value at all
      {"07 05 78 00", std::nullopt},           // the name runs past the end
      {"07 01 78 0c 05 00", std::nullopt},     // the arguments list is cut short
      {"07 01 78 0d 01 07 01 61 0f", std::nullopt},  // an unknown tag in the arguments
  };
  for (const Case& c : cases) EXPECT_EQ(codec.DecodeMethodCall(FromHex(c.hex)), c.expected) << c.hex;

  const TypedValue args(TypedValueMap{{"deviceId", "d"}, {"mtu", int32_t{1420}}});
  EXPECT_EQ(codec.DecodeMethodCall(codec.EncodeMethodCall("wireguard.connect", args)),
            (MethodCall{"wireguard.connect", args}));

  ReadDiagnostics diagnostics;
  EXPECT_FALSE(codec.DecodeMethodCall(FromHex("07 ff ffffffff 00"), &diagnostics));
  EXPECT_EQ(diagnostics.oversized, 1u);
}

TEST(MethodCallCodec, DecodesEnvelopes) {
  const MethodCallCodec codec;
  struct Case {
    std::string_view hex;
    EnvelopeKind kind;
    TypedValue result;
    BrokerError error;
  };
  const Case cases[] = {
      {"00 00", EnvelopeKind::kSuccess, TypedValue(), {}},
      {"00 07 02 6f6b ff", EnvelopeKind::kSuccess, TypedValue("ok"), {}},
      {"01 07 01 65 00 00", EnvelopeKind::kError, {}, {"e", "", std::nullopt}},
      {"01 07 01 65 07 01 6d 03 05000000", EnvelopeKind::kError, {}, {"e", "m", TypedValue(int32_t{5})}},
      {"01 07 00 00 00", EnvelopeKind::kError, {}, {"", "", std::nullopt}},
      {"", EnvelopeKind::kInvalid, {}, {}},
      {"02 00", EnvelopeKind::kInvalid, {}, {}},
      {"01 03 00000000 00 00", EnvelopeKind::kInvalid, {}, {}},          // code not a string
      {"01 07 01 65 03 00000000 00", EnvelopeKind::kInvalid, {}, {}},    // message an int32
      {"01 07 01 65 01 00", EnvelopeKind::kInvalid, {}, {}},             // message a boolean
      // A reply cut short must not read as a success with zeroed contents.
      {"00", EnvelopeKind::kInvalid, {}, {}},
      {"00 03 0100", EnvelopeKind::kInvalid, {}, {}},
      {"00 07 09 61", EnvelopeKind::kInvalid, {}, {}},
      {"01 07 01 65 00", EnvelopeKind::kInvalid, {}, {}},
  };
  for (const Case& c : cases) {
    const DecodedEnvelope envelope = codec.DecodeEnvelope(FromHex(c.hex));
    EXPECT_EQ(envelope.kind, c.kind) << c.hex;
    EXPECT_EQ(envelope.result, c.result) << c.hex;
    EXPECT_EQ(envelope.error, c.error) << c.hex;
  }
}

TEST(MethodCallCodec, EnvelopesRoundTrip) {
  const MethodCallCodec codec;
  const TypedValue status(TypedValueMap{{"active", true}, {"phase", int32_t{2}}});
  const DecodedEnvelope success = codec.DecodeEnvelope(codec.EncodeSuccessEnvelope(status));
  EXPECT_EQ(success.kind, EnvelopeKind::kSuccess);
  EXPECT_EQ(success.result, status);

  const BrokerError error{"wfp_failed", "Échec du filtrage.",
                          TypedValue(TypedValueMap{{"stage", "wfp_filter_add"},
                                                   {"win32_error", int64_t{2150760457}}})};
  const DecodedEnvelope failure = codec.DecodeEnvelope(codec.EncodeErrorEnvelope(error));
  EXPECT_EQ(failure.kind, EnvelopeKind::kError);
  EXPECT_EQ(failure.error, error);
}

}  // namespace
}  // namespace kivovpn::codec
