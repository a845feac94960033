#include "windows/runner/common/codec/encoded_method_result.h"

#include <gtest/gtest.h>

#include <string>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/testing/hex.h"

namespace kivovpn::codec {
namespace {

using testing::FromHex;
using testing::ToHex;

DecodedEnvelope Reply(EncodedMethodResult& result) {
  return MethodCallCodec().DecodeEnvelope(result.TakeBytes());
}

// The switch adds the owner flag to a map result only, replacing a key of that name.
TEST(EncodedMethodResult, OwnedByAnotherUserGoesIntoMapResultsOnly) {
  const TypedValueMap status{{"active", true}, {"ownedByAnotherUser", "stale"}};
  struct Case {
    std::string name;
    bool add;
    bool owned;
    TypedValue given;
    TypedValue sent;
  };
  const Case cases[] = {
      {"map, owned", true, true, status,
       TypedValueMap{{"active", true}, {"ownedByAnotherUser", true}}},
      {"map, not owned", true, false, TypedValueMap{{"active", false}},
       TypedValueMap{{"active", false}, {"ownedByAnotherUser", false}}},
      {"switch off", false, true, status, status},
      {"list", true, true, TypedValueList{"a"}, TypedValueList{"a"}},
      {"null", true, true, TypedValue(), TypedValue()},
  };
  for (const Case& c : cases) {
    EncodedMethodResult result;
    result.SetAddOwnedByAnotherUser(c.add);
    result.SetOwnedByAnotherUser(c.owned);
    static_cast<MethodReply&>(result).Success(c.given);
    const DecodedEnvelope reply = Reply(result);
    EXPECT_EQ(reply.kind, EnvelopeKind::kSuccess) << c.name;
    EXPECT_EQ(reply.result, c.sent) << c.name;
    EXPECT_TRUE(result.error_code().empty()) << c.name;
  }
}

TEST(EncodedMethodResult, RecordsTheCodeOfTheReplySent) {
  EncodedMethodResult result;
  MethodReply& reply = result;
  EXPECT_TRUE(result.bytes().empty());

  reply.Success();
  EXPECT_EQ(ToHex(result.bytes()), "00 00");

  reply.Error("e", "");
  EXPECT_EQ(ToHex(result.bytes()), ToHex(FromHex("01 07 01 65 00 00")));
  EXPECT_EQ(result.error_code(), "e");

  // A not-implemented reply is a failure too, so the dispatcher must not count it as a success.
  reply.NotImplemented();
  DecodedEnvelope decoded = MethodCallCodec().DecodeEnvelope(result.bytes());
  EXPECT_EQ(decoded.error, (BrokerError{"not_implemented", "Unsupported broker operation.", {}}));
  EXPECT_EQ(result.error_code(), "not_implemented");

  // A later answer replaces the earlier one, and the recorded code follows it.
  reply.Success(TypedValue(int32_t{1}));
  EXPECT_TRUE(result.error_code().empty());
  EXPECT_EQ(ToHex(result.TakeBytes()), ToHex(FromHex("00 03 01000000")));
  EXPECT_TRUE(result.bytes().empty());

  reply.Error("tunnel_failed", "m", TypedValueMap{{"win32_error", int64_t{5}}});
  decoded = Reply(result);
  EXPECT_EQ(decoded.error.details, TypedValue(TypedValueMap{{"win32_error", int64_t{5}}}));
  EXPECT_EQ(result.error_code(), "tunnel_failed");  // taking the bytes keeps the record
}

// The desktop client refuses longer messages; a long one is cut, never in mid-character.
TEST(EncodedMethodResult, LongMessagesStayWithinTheClientLimit) {
  std::string message(kMaxBrokerErrorMessageBytes - 1, 'a');
  message += "\xc3\xa9\xc3\xa9";  // "éé": the first straddles the limit
  EncodedMethodResult result;
  result.Error("e", message);
  const DecodedEnvelope reply = Reply(result);
  ASSERT_EQ(reply.kind, EnvelopeKind::kError);
  EXPECT_EQ(reply.error.message, std::string(kMaxBrokerErrorMessageBytes - 1, 'a'));

  const std::string exact(kMaxBrokerErrorMessageBytes, 'b');
  result.Error("e", exact);
  EXPECT_EQ(Reply(result).error.message, exact);
}

}  // namespace
}  // namespace kivovpn::codec
