/*
 * Feeds message ids out of order and checks the verdict for each, then pops what can be delivered
 * without a gap. The receive window spans 12 ids from the next one to deliver, and popping, not
 * receiving, moves it.
 */
#include "windows/runner/ovpn/reliable_receiver.h"

#include <gtest/gtest.h>

#include <vector>

namespace kivovpn::ovpn {
namespace {

TEST(ReliableReceiver, DeliversInOrderAndRecognisesRepeats) {
  struct Step {
    uint32_t id;
    ReceiveVerdict verdict;
  };
  // Nothing is popped during these steps, so the window stays at ids 0 to 11: 11 fits and 12 does
  // not, although 0 has already arrived.
  constexpr Step kSteps[] = {
      {2, ReceiveVerdict::kAccepted},   {0, ReceiveVerdict::kAccepted},
      {2, ReceiveVerdict::kDuplicate},  {12, ReceiveVerdict::kOutOfWindow},
      {11, ReceiveVerdict::kAccepted},  {1, ReceiveVerdict::kAccepted},
  };
  ReliableReceiver receiver;
  for (const Step& s : kSteps) {
    const uint8_t payload[] = {static_cast<uint8_t>(s.id)};
    EXPECT_EQ(receiver.Receive(Opcode::kControlV1, s.id, payload), s.verdict) << s.id;
  }
  std::vector<uint32_t> delivered;
  ReliableMessage message;
  while (receiver.PopNext(message)) {
    ASSERT_EQ(message.payload.size(), 1u);
    EXPECT_EQ(message.payload[0], message.id);
    delivered.push_back(message.id);
  }
  // Id 11 stays held, because 3 to 10 are missing.
  EXPECT_EQ(delivered, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(receiver.Receive(Opcode::kControlV1, 1, {}), ReceiveVerdict::kDuplicate);
  // Next to deliver is 3, so the window now ends at 14.
  EXPECT_EQ(receiver.Receive(Opcode::kControlV1, 14, {}), ReceiveVerdict::kAccepted);
  EXPECT_EQ(receiver.Receive(Opcode::kControlV1, 15, {}), ReceiveVerdict::kOutOfWindow);
}

}  // namespace
}  // namespace kivovpn::ovpn
