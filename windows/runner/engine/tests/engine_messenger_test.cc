/*
 * Sends raw bytes through an EngineMessenger and checks what the handler sees and what the sender
 * gets back. While the messenger lives, a send is answered once, and an empty reply stands for a
 * missing handler or a responder dropped in silence. The last two tests cover lifetimes: a handler
 * that removes itself while it runs, and a responder that outlives its messenger.
 */
#include "windows/runner/engine/public/engine_messenger.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace kivovpn::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// Records the reply a send got, if any.
struct ReplyRecord {
  // Unset means that no reply came, which differs from an empty reply; the tests below rely on
  // telling the two apart.
  std::optional<Bytes> bytes;
  int count = 0;
  // The callback points at this record, so the record must stay where it is and outlive the send.
  BinaryReply Callback() {
    return [this](std::span<const uint8_t> reply) {
      bytes = Bytes(reply.begin(), reply.end());
      ++count;
    };
  }
};

TEST(EngineMessenger, DeliversToTheChannelsHandlerAndRepliesOnce) {
  EngineMessenger messenger;
  Bytes seen;
  messenger.SetMessageHandler("a", [&](std::span<const uint8_t> message,
                                       std::unique_ptr<BinaryResponder> responder) {
    seen.assign(message.begin(), message.end());
    const Bytes answer = {9, 8};
    responder->Send(answer);
    responder->Send(Bytes{1});  // ignored: only the first reply counts
  });
  ReplyRecord record;
  messenger.Send("a", Bytes{1, 2, 3}, record.Callback());
  EXPECT_EQ(seen, (Bytes{1, 2, 3}));
  EXPECT_EQ(record.count, 1);
  EXPECT_EQ(record.bytes, (Bytes{9, 8}));
}

TEST(EngineMessenger, UnknownRemovedAndUnansweredChannelsReplyEmpty) {
  EngineMessenger messenger;
  ReplyRecord unknown;
  messenger.Send("nobody", Bytes{1}, unknown.Callback());
  EXPECT_EQ(unknown.count, 1);
  EXPECT_EQ(unknown.bytes, Bytes{});

  // The responder is destroyed when this handler returns, and that alone has to produce the empty
  // reply.
  messenger.SetMessageHandler("a", [](std::span<const uint8_t>,
                                      std::unique_ptr<BinaryResponder>) {});
  ReplyRecord dropped;  // the handler let its responder go without a word
  messenger.Send("a", Bytes{1}, dropped.Callback());
  EXPECT_EQ(dropped.count, 1);
  EXPECT_EQ(dropped.bytes, Bytes{});

  messenger.SetMessageHandler("a", nullptr);
  ReplyRecord removed;
  messenger.Send("a", Bytes{1}, removed.Callback());
  EXPECT_EQ(removed.bytes, Bytes{});
}

TEST(EngineMessenger, AHandlerMayRemoveItselfWhileItRuns) {
  EngineMessenger messenger;
  int calls = 0;
  messenger.SetMessageHandler("a", [&](std::span<const uint8_t>,
                                       std::unique_ptr<BinaryResponder> responder) {
    ++calls;
    // This replaces the very function that is running, so the messenger must keep it alive until
    // it returns.
    messenger.SetMessageHandler("a", nullptr);
    responder->Send(Bytes{7});  // the handler's captures are still alive here
  });
  ReplyRecord first;
  messenger.Send("a", Bytes{}, first.Callback());
  ReplyRecord second;
  messenger.Send("a", Bytes{}, second.Callback());
  // The second send found no handler: the count stays at 1 and its reply is empty.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first.bytes, Bytes{7});
  EXPECT_EQ(second.bytes, Bytes{});
}

TEST(EngineMessenger, AReplyAfterTheMessengerIsGoneIsDropped) {
  // Declared outside the block so that the responder outlives the messenger.
  std::unique_ptr<BinaryResponder> kept;
  ReplyRecord record;
  {
    EngineMessenger messenger;
    messenger.SetMessageHandler("a", [&](std::span<const uint8_t>,
                                         std::unique_ptr<BinaryResponder> responder) {
      kept = std::move(responder);
    });
    messenger.Send("a", Bytes{}, record.Callback());
  }
  // Tries both ways a reply could leave: an explicit send, then the destruction of the responder.
  // Neither may reach the callback, so the count stays 0.
  kept->Send(Bytes{1});
  kept.reset();
  EXPECT_EQ(record.count, 0);
}

}  // namespace
}  // namespace kivovpn::engine
