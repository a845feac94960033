/*
 * Checks the order and the limits of the ids AckList puts into an AckBlock: owed acks first, then
 * ids already sent, the latest first.
 */
#include "windows/runner/ovpn/ack_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace kivovpn::ovpn {
namespace {

std::vector<uint32_t> Ids(const AckBlock& block) { return {block.Ids().begin(), block.Ids().end()}; }

TEST(AckList, GivesPendingFirstThenRecentNewestFirst) {
  AckList acks;
  for (uint32_t id : {0u, 1u, 2u}) acks.Add(id);
  acks.Add(1);  // already pending
  AckBlock block;
  acks.Fill(block, 2);
  EXPECT_EQ(Ids(block), (std::vector<uint32_t>{0, 1}));
  acks.Fill(block, 4);
  EXPECT_EQ(Ids(block), (std::vector<uint32_t>{2, 1, 0}));  // 2 owed, then re-acks
  EXPECT_FALSE(acks.HasPending());
  acks.Fill(block, 4);
  EXPECT_EQ(Ids(block), (std::vector<uint32_t>{2, 1, 0}));
  // Id 1 was sent before but is owed again: it moves to the front and is listed once.
  acks.Add(1);
  acks.Fill(block, 4);
  EXPECT_EQ(Ids(block), (std::vector<uint32_t>{1, 2, 0}));
}

TEST(AckList, KeepsAtMostEightPendingAndEightRecent) {
  AckList acks;
  for (uint32_t id = 0; id < 12; ++id) acks.Add(id);
  EXPECT_EQ(acks.pending(), AckList::kMaxPending);
  AckBlock block;
  acks.Fill(block, 100);
  EXPECT_EQ(block.count, kMaxAcksPerPacket);
  // Ten ids go out one by one, so 20 and 21 drop out of the eight recent ones.
  for (uint32_t id = 20; id < 30; ++id) {
    acks.Add(id);
    acks.Fill(block, 1);
  }
  acks.Fill(block, 8);
  EXPECT_EQ(Ids(block), (std::vector<uint32_t>{29, 28, 27, 26, 25, 24, 23, 22}));
}

}  // namespace
}  // namespace kivovpn::ovpn
