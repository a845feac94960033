/*
 * Checks the two joined ends of a MessengerPair, where a send on one end runs the handler set on
 * the other and the reply comes back to the sender. The same channel name can be handled on both
 * ends at once without the two mixing. The rest are the rules for replies: the first one counts,
 * silence or a missing handler gives an empty one, and nothing is delivered once the pair is gone.
 */
#include "windows/runner/engine/public/messenger_pair.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace kivovpn::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// Records the reply a send got, if any.
struct ReplyRecord {
  // Stays unset until a reply comes, so an empty reply can be told from none.
  std::optional<Bytes> bytes;
  int count = 0;
  // The callback writes through `this`: the record must not move or die while a reply may still
  // come.
  BinaryReply Callback() {
    return [this](std::span<const uint8_t> reply) {
      bytes = Bytes(reply.begin(), reply.end());
      ++count;
    };
  }
};

TEST(MessengerPair, EachEndReachesTheOthersHandlerAndGetsOneReply) {
  MessengerPair pair;
  std::vector<std::pair<const char*, Bytes>> seen;
  // Makes one handler per end. `side` is captured by value because the parameter is gone once the
  // handler is returned, while `seen` is shared, so it shows the order across both ends.
  const auto handler = [&](const char* side) {
    return [&seen, side](std::span<const uint8_t> message,
                         std::unique_ptr<BinaryResponder> responder) {
      seen.emplace_back(side, Bytes(message.begin(), message.end()));
      // The second byte is the number of messages seen so far: the app's call gets {9, 1} and the
      // host's event after it gets {9, 2}. Each sender can thus be matched with the answer to its
      // own message.
      responder->Send(Bytes{9, static_cast<uint8_t>(seen.size())});
      responder->Send(Bytes{1});  // ignored: only the first reply counts
    };
  };
  // Both sides handle the same channel: the host its methods, the module its events.
  pair.host().SetMessageHandler("kivovpn/window", handler("host"));
  pair.app().SetMessageHandler("kivovpn/window", handler("app"));

  ReplyRecord call;
  pair.app().Send("kivovpn/window", Bytes{1, 2}, call.Callback());
  ReplyRecord event;
  pair.host().Send("kivovpn/window", Bytes{3}, event.Callback());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair("host", Bytes{1, 2}));
  EXPECT_EQ(seen[1], std::make_pair("app", Bytes{3}));
  EXPECT_EQ(call.count, 1);
  EXPECT_EQ(call.bytes, (Bytes{9, 1}));
  EXPECT_EQ(event.bytes, (Bytes{9, 2}));
}

TEST(MessengerPair, UnknownRemovedAndUnansweredChannelsReplyEmpty) {
  MessengerPair pair;
  ReplyRecord unknown;
  pair.app().Send("nobody", Bytes{1}, unknown.Callback());
  EXPECT_EQ(unknown.count, 1);
  EXPECT_EQ(unknown.bytes, Bytes{});

  // A handler on the sender's own end is not the receiver.
  pair.app().SetMessageHandler(
      "a", [](std::span<const uint8_t>, std::unique_ptr<BinaryResponder> responder) {
        responder->Send(Bytes{1});
      });
  ReplyRecord own_end;
  pair.app().Send("a", Bytes{1}, own_end.Callback());
  // Had the app's own handler been asked, the reply would be {1}; it is empty because the host end
  // has no handler for "a" yet.
  EXPECT_EQ(own_end.bytes, Bytes{});

  // Now the receiving end has a handler, but it lets the responder die unanswered. The sender must
  // still hear back, or it would wait forever.
  pair.host().SetMessageHandler("a",
                                [](std::span<const uint8_t>, std::unique_ptr<BinaryResponder>) {});
  ReplyRecord dropped;  // the handler let its responder go without a word
  pair.app().Send("a", Bytes{1}, dropped.Callback());
  EXPECT_EQ(dropped.count, 1);
  EXPECT_EQ(dropped.bytes, Bytes{});

  pair.host().SetMessageHandler("a", nullptr);
  ReplyRecord removed;
  pair.app().Send("a", Bytes{1}, removed.Callback());
  EXPECT_EQ(removed.bytes, Bytes{});
}

TEST(MessengerPair, AHandlerMayRemoveItselfWhileItRuns) {
  MessengerPair pair;
  int calls = 0;
  pair.host().SetMessageHandler(
      "a", [&](std::span<const uint8_t>, std::unique_ptr<BinaryResponder> responder) {
        ++calls;
        // The running handler is removed from under itself; the pair has to hold on to it until it
        // returns, since `responder` and the captures are used afterwards.
        pair.host().SetMessageHandler("a", nullptr);
        responder->Send(Bytes{7});  // the handler's captures are still alive here
      });
  ReplyRecord first;
  pair.app().Send("a", Bytes{}, first.Callback());
  ReplyRecord second;
  pair.app().Send("a", Bytes{}, second.Callback());
  // Only the first send ran the handler; the second got the empty reply of an unhandled channel.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first.bytes, Bytes{7});
  EXPECT_EQ(second.bytes, Bytes{});
}

TEST(MessengerPair, AReplyAfterThePairIsGoneIsDropped) {
  // Lives outside the block, so the responder is still there after both ends are destroyed.
  std::unique_ptr<BinaryResponder> kept;
  ReplyRecord record;
  {
    MessengerPair pair;
    pair.host().SetMessageHandler(
        "a", [&](std::span<const uint8_t>, std::unique_ptr<BinaryResponder> responder) {
          kept = std::move(responder);
        });
    pair.app().Send("a", Bytes{}, record.Callback());
  }
  // First an explicit answer, then the destruction that would otherwise send the empty reply. Both
  // must be dropped without touching the pair, leaving the count at 0.
  kept->Send(Bytes{1});
  kept.reset();
  EXPECT_EQ(record.count, 0);
}

}  // namespace
}  // namespace kivovpn::engine
