// The bounds on a broker reply: every limit at its edge, the refused tags, the envelope rules and
// the one trailing byte; then how a channel call is answered for each outcome.
#include "windows/runner/client/broker/broker_reply_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "windows/runner/client/broker/deliver_broker_result.h"
#include "windows/runner/client/broker/tests/recorded_reply.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value_serializer.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client::broker {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;

// Uses the real encoder, so these bodies have the form a reply normally takes. Bodies the encoder
// would not produce are built by RawError, ReplyOfSize and Raw.
std::vector<uint8_t> Success(const TypedValue& value) {
  return codec::MethodCallCodec().EncodeSuccessEnvelope(value);
}

// An error envelope whose code and message are raw encoded values.
std::vector<uint8_t> RawError(const TypedValue& code, const TypedValue& message) {
  // Writing the three values one by one allows a null or a number where a string belongs, which
  // the envelope rules have to catch. The details are always null.
  std::vector<uint8_t> body{codec::kErrorEnvelopeByte};
  const codec::TypedValueSerializer serializer;
  serializer.WriteValue(body, code);
  serializer.WriteValue(body, message);
  serializer.WriteValue(body, TypedValue());
  return body;
}

// Wraps a null in this many lists. The outermost list is the top, so Nested(8) puts the null on
// the eighth level below it, and Nested(9) goes one too deep.
TypedValue Nested(size_t levels) {
  TypedValue value;
  for (size_t i = 0; i < levels; ++i) value = TypedValue(TypedValueList{value});
  return value;
}

// Nested calls multiply the number of values while each list stays short: ListOf(255, ListOf(7,
// null)) has 1 + 255 * (1 + 7) = 2041 values.
TypedValue ListOf(size_t count, const TypedValue& item) {
  return TypedValue(TypedValueList(count, item));
}

// The index comes first and the padding after it, so keys stay distinct at equal length: "0kkk",
// "1kkk", "10kk". The key length must leave room for the digits, or resize would cut them and
// emplace would drop the duplicates.
TypedValue MapOf(size_t pairs, size_t key_bytes = 4) {
  TypedValueMap map;
  for (size_t i = 0; i < pairs; ++i) {
    std::string key = std::to_string(i);
    key.resize(key_bytes, 'k');
    map.emplace(key, static_cast<int32_t>(i));
  }
  return TypedValue(std::move(map));
}

// A success reply of exactly `size` bytes: a list of strings, the last one taking up the rest.
std::vector<uint8_t> ReplyOfSize(size_t size) {
  // Envelope byte, list tag and a count of four. One string could not fill the reply without
  // breaking the string limit, so the size is spread over four.
  std::vector<uint8_t> body{codec::kSuccessEnvelopeByte, 12, 4};
  // Each string: tag, 255, a 32-bit size, the bytes.
  for (int i = 0; i < 4; ++i) {
    // The 6 bytes are the last string's own tag, marker and size. For 1 MiB, with strings of
    // 262144 bytes, the first three bring the body to 786453, which leaves 1048576 - 786453 - 6 =
    // 262117. That is below the string limit, so one byte more breaks the total size alone. A size
    // too small for the first three strings would wrap around.
    const size_t length = i < 3 ? kMaxReplyStringBytes : size - body.size() - 6;
    body.push_back(7);
    body.push_back(255);
    // Low byte first: 262144 is written as 0, 0, 4, 0.
    for (int shift = 0; shift < 32; shift += 8)
      body.push_back(static_cast<uint8_t>(length >> shift));
    body.insert(body.end(), length, 'x');
  }
  return body;
}

std::vector<uint8_t> WithTrailingByte(std::vector<uint8_t> body) {
  body.push_back(0);
  return body;
}

std::vector<uint8_t> Raw(std::initializer_list<uint8_t> bytes) { return bytes; }

// Most limits come as a pair of rows, the last size accepted and the first refused. Each refused
// body should break a single rule, as otherwise another check could hide a missing one.
TEST(BrokerReplyCheck, EveryLimitHoldsAtItsEdge) {
  const TypedValue key80(std::string(80, 'c'));
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    bool accepted;
  };
  // The two rows on the number of values stay within the limits for list length and depth: 2041 is
  // accepted, and 1 + 256 * (1 + 8) = 2305 is refused for its total alone.
  const Case cases[] = {
      {"null result", Success(TypedValue()), true},
      {"float after padding", Success(TypedValue(TypedValueList{true, 1.5})), true},
      {"exactly 1 MiB", ReplyOfSize(kMaxReplyBytes), true},
      {"1 MiB and one byte", ReplyOfSize(kMaxReplyBytes + 1), false},
      {"string of 262144", Success(TypedValue(std::string(262144, 's'))), true},
      {"string of 262145", Success(TypedValue(std::string(262145, 's'))), false},
      {"code of 80 bytes", RawError(key80, "m"), true},
      {"code of 81 bytes", RawError(std::string(81, 'c'), "m"), false},
      {"message of 2048 bytes", RawError("c", std::string(2048, 'm')), true},
      {"message of 2049 bytes", RawError("c", std::string(2049, 'm')), false},
      {"null message", RawError("c", TypedValue()), true},
      {"message as a number", RawError("c", static_cast<int32_t>(1)), false},
      {"code as a number", RawError(static_cast<int32_t>(1), "m"), false},
      {"eighth level below the top", Success(Nested(8)), true},
      {"ninth level below the top", Success(Nested(9)), false},
      {"list of 256", Success(ListOf(256, TypedValue())), true},
      {"list of 257", Success(ListOf(257, TypedValue())), false},
      {"map of 32", Success(MapOf(32)), true},
      {"map of 33", Success(MapOf(33)), false},
      {"map key of 80 bytes", Success(MapOf(1, 80)), true},
      {"map key of 81 bytes", Success(MapOf(1, 81)), false},
      {"2041 values", Success(ListOf(255, ListOf(7, TypedValue()))), true},
      {"2305 values", Success(ListOf(256, ListOf(8, TypedValue()))), false},
      {"large-integer text (tag 5)", Raw({0, 5, 1, '1'}), false},
      {"byte array", Success(TypedValue(std::vector<uint8_t>{1, 2})), false},
      {"float32 array", Success(TypedValue(std::vector<float>{1.0f})), false},
      {"unknown tag", Raw({0, 15}), false},
      {"one trailing byte", WithTrailingByte(Success(TypedValue(true))), false},
      {"int64 cut short", Raw({0, 4, 1, 2, 3}), false},
      {"no value after the envelope byte", Raw({0}), false},
      {"another envelope byte", Raw({2, 0}), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWellFormedBrokerReply(c.body), c.accepted) << c.name;
}

// Leaves the reply empty, as in a transaction that failed before a usable answer arrived.
BrokerOutcome Failed(BrokerFailureStage stage, uint32_t error) {
  BrokerOutcome outcome;
  outcome.stage = stage;
  outcome.error = error;
  return outcome;
}

// Succeeded means only that bytes arrived. Whether they form a valid reply is decided later, in
// DeliverBrokerResult.
BrokerOutcome Replied(const std::vector<uint8_t>& body) {
  BrokerOutcome outcome;
  outcome.succeeded = true;
  outcome.reply.assign(body);
  return outcome;
}

TEST(DeliverBrokerResult, AFailedTransactionIsAnsweredByItsStage) {
  constexpr const char* kAuthorize = "Windows could not authorize the VPN operation.";
  struct Case {
    BrokerFailureStage stage;
    uint32_t error;
    const char* code;
    const char* detail_stage;
    const char* message;
  };
  // In the response stage, three errors that mean the broker went away share broker_unavailable,
  // while a timeout has its own code. The write stage makes no such difference: its timeout is
  // still broker_write_failed. The last row covers an outcome that names neither stage nor error.
  const Case cases[] = {
      {BrokerFailureStage::kInstallation, platform::kErrorBadConfiguration, "installation_required",
       "broker_connection",
       "Install KivoVPN in an administrator-protected directory before enabling the VPN."},
      {BrokerFailureStage::kRequestWrite, platform::kErrorTimeout, "broker_write_failed",
       "broker_write", kAuthorize},
      {BrokerFailureStage::kResponse, platform::kErrorBrokenPipe, "broker_unavailable",
       "broker_response", kAuthorize},
      {BrokerFailureStage::kResponse, platform::kErrorNoData, "broker_unavailable",
       "broker_response", kAuthorize},
      {BrokerFailureStage::kResponse, platform::kErrorPipeNotConnected, "broker_unavailable",
       "broker_response", kAuthorize},
      {BrokerFailureStage::kResponse, platform::kErrorTimeout, "broker_response_timeout",
       "broker_response", kAuthorize},
      {BrokerFailureStage::kConnection, platform::kErrorAccessDenied, "broker_unavailable",
       "broker_connection", kAuthorize},
      {BrokerFailureStage::kNone, 0, "broker_unavailable", "broker_connection", kAuthorize},
  };
  for (const Case& c : cases) {
    RecordedReply reply;
    BrokerOutcome outcome = Failed(c.stage, c.error);
    DeliverBrokerResult(reply, outcome);
    TypedValueMap details{{"stage", c.detail_stage}};
    // An error of 0 carries no information, so the key is left out instead of being sent as zero.
    // The 64-bit type holds every uint32_t without turning large codes negative.
    if (c.error != 0) details.emplace("win32_error", static_cast<int64_t>(c.error));
    EXPECT_EQ(reply.answers, 1);
    EXPECT_EQ(reply.code, c.code) << c.error;
    EXPECT_EQ(reply.message, c.message) << c.error;
    EXPECT_EQ(reply.details, TypedValue(details)) << c.error;
  }
}

TEST(DeliverBrokerResult, AWellFormedReplyIsDecodedAndAnyOtherIsAProtocolError) {
  RecordedReply success;
  BrokerOutcome ok = Replied(Success(TypedValue(TypedValueList{"10.0.0.1"})));
  DeliverBrokerResult(success, ok);
  EXPECT_TRUE(success.succeeded);
  EXPECT_EQ(success.value, TypedValue(TypedValueList{"10.0.0.1"}));
  // Delivery also empties the outcome's reply, so the raw bytes do not outlive the answer. This is
  // why the outcome is passed as a modifiable object.
  EXPECT_TRUE(ok.reply.empty());

  RecordedReply error;
  // The transaction worked and the broker itself said no. Its code, message and details reach the
  // caller unchanged, without the texts used for failed transactions.
  BrokerOutcome refused = Replied(codec::MethodCallCodec().EncodeErrorEnvelope(
      "maintenance_in_progress", "busy", TypedValue(TypedValueMap{{"stage", "gate"}})));
  DeliverBrokerResult(error, refused);
  EXPECT_EQ(error.code, "maintenance_in_progress");
  EXPECT_EQ(error.message, "busy");
  EXPECT_EQ(error.details, TypedValue(TypedValueMap{{"stage", "gate"}}));

  RecordedReply broken;
  // The value in front of the extra byte could be decoded, but the reply is refused as a whole.
  // The caller gets a fixed code and message with null details, so nothing from the damaged bytes
  // is passed on.
  BrokerOutcome damaged = Replied(WithTrailingByte(Success(TypedValue(true))));
  DeliverBrokerResult(broken, damaged);
  EXPECT_EQ(broken.answers, 1);
  EXPECT_EQ(broken.code, "broker_protocol_error");
  EXPECT_EQ(broken.message, "Invalid broker response.");
  EXPECT_TRUE(broken.details.IsNull());
}

}  // namespace
}  // namespace kivovpn::client::broker
