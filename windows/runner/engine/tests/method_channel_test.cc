/*
 * Runs MethodChannels over both ends of a MessengerPair, so calls pass through the real encoding
 * in both directions. A call goes from one channel to the handler of the channel with the same
 * name on the other end, and its MethodResult comes back as a MethodResponse of kind success,
 * error or not implemented. The tests also pin down the cases without a proper answer: a dropped
 * result, a missing handler, a destroyed channel and bytes that cannot be read.
 */
#include "windows/runner/engine/public/method_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/engine/public/messenger_pair.h"

namespace kivovpn::engine {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;

// Calls `method` on the channel from the other side and keeps what came back.
std::optional<MethodResponse> Call(MethodChannel& caller, std::string_view method,
                                   std::optional<TypedValue> arguments = std::nullopt) {
  // The callback refers to this local, so the helper suits handlers that answer before
  // InvokeMethod returns. Without such an answer the result is empty, and a later one would write
  // to a variable that is gone; the "later" case below therefore calls InvokeMethod itself.
  std::optional<MethodResponse> got;
  caller.InvokeMethod(method, std::move(arguments),
                      [&](MethodResponse response) { got = std::move(response); });
  return got;
}

class MethodChannelTest : public ::testing::Test {
 protected:
  // Declared before the channels, which hold references to its ends: members are built in this
  // order and destroyed in reverse, so the pair outlives both.
  MessengerPair messenger_;
  MethodChannel host_{"kivovpn/test", messenger_.host()};
  MethodChannel app_{"kivovpn/test", messenger_.app()};
};

TEST_F(MethodChannelTest, AnswersTravelAsTheCodecsEnvelopes) {
  std::unique_ptr<MethodResult> pending;
  host_.SetMethodCallHandler(
      [&](const codec::MethodCall& call, std::unique_ptr<MethodResult> result) {
        if (call.method == "echo") {
          result->Success(call.arguments);
        } else if (call.method == "fail") {
          result->Error("invalid_argument", "bad", TypedValue(TypedValueMap{{"stage", "x"}}));
        } else if (call.method == "later") {
          // Keeping the result alive postpones the answer; letting it go here would count as
          // unanswered.
          pending = std::move(result);
        } else {
          result->NotImplemented();
        }
      });

  // The non-ASCII name checks that text survives the encoding as well as the map and the bool do.
  const TypedValue arguments(TypedValueMap{{"enabled", true}, {"name", "é"}});
  std::optional<MethodResponse> echo = Call(app_, "echo", arguments);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(echo->value, arguments);

  std::optional<MethodResponse> fail = Call(app_, "fail");
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->kind, MethodResponse::Kind::kError);
  EXPECT_EQ(fail->error, (codec::BrokerError{"invalid_argument", "bad",
                                             TypedValue(TypedValueMap{{"stage", "x"}})}));

  std::optional<MethodResponse> unknown = Call(app_, "other");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->kind, MethodResponse::Kind::kNotImplemented);

  // An answer kept for later arrives when given, once.
  std::optional<MethodResponse> later;
  int answers = 0;
  app_.InvokeMethod("later", std::nullopt, [&](MethodResponse response) {
    later = std::move(response);
    ++answers;
  });
  // Nothing may arrive while the result is merely held, neither an answer nor the no-reply error.
  EXPECT_FALSE(later);
  ASSERT_TRUE(pending);
  // The first answer wins. The error and the not-implemented after it are ignored, and so is the
  // destruction below, so the callback runs once and the value stays 5.
  pending->Success(TypedValue(int32_t{5}));
  pending->Error("too_late", "ignored");
  pending->NotImplemented();
  EXPECT_TRUE(pending->answered());
  pending.reset();
  ASSERT_TRUE(later);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(later->value, TypedValue(int32_t{5}));
}

TEST_F(MethodChannelTest, AResultDroppedUnansweredIsTheNoReplyError) {
  // The result dies unanswered. This must differ from a missing handler, which the caller sees as
  // not implemented, so the caller can tell a method that forgot to answer from one that does not
  // exist.
  host_.SetMethodCallHandler([](const codec::MethodCall&, std::unique_ptr<MethodResult>) {});
  std::optional<MethodResponse> got = Call(app_, "anything");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, MethodResponse::Kind::kError);
  EXPECT_EQ(got->error.code, kNoReplyCode);
}

TEST_F(MethodChannelTest, WithoutAHandlerCallsAreNotImplemented) {
  EXPECT_EQ(Call(app_, "x")->kind, MethodResponse::Kind::kNotImplemented);  // never set
  host_.SetMethodCallHandler(
      [](const codec::MethodCall&, std::unique_ptr<MethodResult> result) { result->Success(); });
  EXPECT_EQ(Call(app_, "x")->kind, MethodResponse::Kind::kSuccess);
  host_.SetMethodCallHandler(nullptr);
  EXPECT_EQ(Call(app_, "x")->kind, MethodResponse::Kind::kNotImplemented);

  // A destroyed channel's handler is gone with it, also while the messenger still holds it.
  auto short_lived = std::make_unique<MethodChannel>("kivovpn/short", messenger_.host());
  // Counts the owners of the handler's capture: 2 while the handler exists, back to 1 once it has
  // been destroyed.
  auto alive = std::make_shared<int>(0);
  short_lived->SetMethodCallHandler(
      [alive](const codec::MethodCall&, std::unique_ptr<MethodResult> result) {
        result->Success();
      });
  short_lived.reset();
  // The count of 1 proves that destroying the channel freed the handler's captures, not merely
  // that calls stopped reaching it.
  EXPECT_EQ(alive.use_count(), 1);
  MethodChannel caller("kivovpn/short", messenger_.app());
  EXPECT_EQ(Call(caller, "x")->kind, MethodResponse::Kind::kNotImplemented);
}

TEST_F(MethodChannelTest, EventsWithoutAReplyReachTheHandler) {
  std::vector<codec::MethodCall> calls;
  app_.SetMethodCallHandler(
      [&](const codec::MethodCall& call, std::unique_ptr<MethodResult> result) {
        calls.push_back(call);
        result->Success();  // answered into nothing
      });
  // No callback is passed, so there is nowhere for a reply to go; the handler still gets a result
  // that it may answer as usual.
  host_.InvokeMethod("networkAvailable", std::nullopt);
  host_.InvokeMethod("menuItemClick", TypedValue(TypedValueMap{{"id", int64_t{4}}}));
  ASSERT_EQ(calls.size(), 2u);
  // Arguments left out by the sender arrive as a null value.
  EXPECT_EQ(calls[0], (codec::MethodCall{"networkAvailable", TypedValue()}));
  EXPECT_EQ(calls[1].arguments, TypedValue(TypedValueMap{{"id", int64_t{4}}}));
}

TEST_F(MethodChannelTest, UnreadableMessagesAndRepliesAreRefused) {
  bool reached = false;
  host_.SetMethodCallHandler([&](const codec::MethodCall&, std::unique_ptr<MethodResult> result) {
    reached = true;
    result->Success();
  });
  // Not a method call (the first value is not a string): unhandled, the handler never sees it.
  const codec::MethodCallCodec codec;
  std::vector<uint8_t> not_a_call = codec.EncodeSuccessEnvelope(TypedValue(int32_t{1}));
  std::optional<std::vector<uint8_t>> reply;
  // Sends through the messenger directly, since a MethodChannel would encode a proper call.
  messenger_.app().Send("kivovpn/test", not_a_call, [&](std::span<const uint8_t> bytes) {
    reply.emplace(bytes.begin(), bytes.end());
  });
  EXPECT_FALSE(reached);
  ASSERT_TRUE(reply);
  // An empty reply is also what a channel without a handler gives, so the sender sees the message
  // as not implemented.
  EXPECT_TRUE(reply->empty());

  // A reply cut short reads as the invalid-reply error, never as success.
  std::vector<uint8_t> envelope = codec.EncodeSuccessEnvelope(TypedValue("a text"));
  // Just the last byte is missing, so the start of the envelope still looks like a success.
  envelope.pop_back();
  const MethodResponse cut = DecodeMethodResponse(envelope);
  EXPECT_EQ(cut.kind, MethodResponse::Kind::kError);
  EXPECT_EQ(cut.error.code, kInvalidReplyCode);
}

}  // namespace
}  // namespace kivovpn::engine
