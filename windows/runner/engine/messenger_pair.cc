/*
 * Joins two messengers inside one process, each end delivering to the handlers registered on the
 * other. Send looks the channel up among the peer's handlers and calls the handler at once, on the
 * sender's stack. The handler gets a ReplyResponder, which passes on one reply at most.
 */
#include "windows/runner/engine/public/messenger_pair.h"

#include <string>
#include <utility>

namespace kivovpn::engine {
namespace {

class ReplyResponder final : public BinaryResponder {
 public:
  ReplyResponder(BinaryReply reply, std::weak_ptr<int> alive)
      : reply_(std::move(reply)), alive_(std::move(alive)) {}
  // A responder dropped without an answer sends the empty reply; after an answer reply_ is empty
  // and this does nothing.
  ~ReplyResponder() override { Send({}); }

  void Send(std::span<const uint8_t> bytes) override {
    if (!reply_) return;
    const BinaryReply reply = std::move(reply_);
    // Emptied before the call, so a reply that leads back into Send finds nothing to send twice.
    reply_ = nullptr;
    if (!alive_.expired()) reply(bytes);
  }

 private:
  BinaryReply reply_;
  std::weak_ptr<int> alive_;
};

}  // namespace

// One end receives a reference to the other before that other is constructed, so an End
// constructor may only bind its peer, not use it.
MessengerPair::MessengerPair()
    : alive_(std::make_shared<int>(0)), host_(app_, alive_), app_(host_, alive_) {}

MessengerPair::~MessengerPair() = default;

void MessengerPair::End::Send(std::string_view channel, std::span<const uint8_t> message,
                              BinaryReply reply) {
  auto responder = std::make_unique<ReplyResponder>(std::move(reply), alive_);
  const auto found = peer_.handlers_.find(channel);
  if (found == peer_.handlers_.end()) return;  // the responder's destructor replies "unhandled"
  // Held for the call: the handler may remove or replace itself.
  const std::shared_ptr<BinaryMessageHandler> handler = found->second;
  (*handler)(message, std::move(responder));
}

void MessengerPair::End::SetMessageHandler(std::string_view channel, BinaryMessageHandler handler) {
  if (!handler) {
    if (const auto found = handlers_.find(channel); found != handlers_.end()) {
      handlers_.erase(found);
    }
    return;
  }
  handlers_.insert_or_assign(std::string(channel),
                             std::make_shared<BinaryMessageHandler>(std::move(handler)));
}

}  // namespace kivovpn::engine
