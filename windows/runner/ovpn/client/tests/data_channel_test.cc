#include "windows/runner/ovpn/client/data_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "windows/runner/ovpn/data_packet_crypto.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"

namespace kivovpn::ovpn {
namespace {

// Key material that differs per key id, so that a packet sealed with one key cannot open with
// another.
std::vector<uint8_t> Material(uint8_t key_id) {
  std::vector<uint8_t> material(kDataChannelKeyMaterialSize);
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 3 + key_id);
  return material;
}

struct Key {
  uint8_t id;
  uint64_t ready_ms;
};

// A snapshot as one end of the session sees it: the server's end opens what the client sealed.
std::shared_ptr<const DataKeySnapshot> Snapshot(DataChannelRole role, std::vector<Key> keys,
                                                uint8_t send_key_id) {
  auto snapshot = std::make_shared<DataKeySnapshot>();
  snapshot->cipher = DataChannelCipher::ByName("AES-256-GCM");
  snapshot->send_key_id = send_key_id;
  snapshot->peer_id = 7;
  for (const Key& key : keys) {
    snapshot->keys[key.id] = DataKeyEntry{
        key.id, key.ready_ms,
        *DataChannelKeys::FromKeyMaterial(Material(key.id), *snapshot->cipher, role)};
  }
  return snapshot;
}

class DataChannelTest : public ::testing::Test {
 protected:
  // Seals one packet and opens it on the far end: the key id it came on, or none when dropped.
  std::optional<uint8_t> RoundTrip() {
    std::vector<uint8_t> buffer(kDataV2PlaintextOffset + 64, 0x45);
    std::span<const uint8_t> sealed;
    if (!sealer_.Seal(buffer, 64, sealed)) return std::nullopt;
    std::vector<uint8_t> packet(sealed.begin(), sealed.end());
    std::span<const uint8_t> plaintext;
    uint8_t key_id = 0;
    if (opener_.Open(packet, plaintext, key_id) != OpenedKind::kIpPacket) return std::nullopt;
    return key_id;
  }
  void Use(std::vector<Key> keys, uint8_t send_key_id) {
    sealer_.Use(Snapshot(DataChannelRole::kClient, keys, send_key_id));
    opener_.Use(Snapshot(DataChannelRole::kServer, keys, send_key_id));
  }

  platform::FakeClock clock_;
  DataSealer sealer_;
  DataOpener opener_{clock_};
};

TEST_F(DataChannelTest, EachHalfFollowsTheSnapshotsAndKeepsItsCountersPerKeyState) {
  EXPECT_FALSE(RoundTrip()) << "no keys yet";
  Use({{0, 100}}, 0);
  EXPECT_EQ(RoundTrip(), 0);
  // A renegotiation: the new key is sent on once proven, the old one stays as the lame duck.
  Use({{0, 100}, {1, 200}}, 1);
  EXPECT_EQ(RoundTrip(), 1);
  // The lame duck retired; sending goes on.
  Use({{1, 200}}, 1);
  EXPECT_EQ(RoundTrip(), 1);
  // Key 0 comes back as the same key state: its ids go on where they were, or the far end's
  // replay window would drop the packet.
  Use({{0, 100}, {1, 200}}, 0);
  EXPECT_EQ(RoundTrip(), 0);
  // A new key state under an old id starts afresh on both ends.
  Use({{0, 300}}, 0);
  EXPECT_EQ(RoundTrip(), 0);
}

TEST_F(DataChannelTest, AKeyTheSnapshotNoLongerHoldsOpensNothing) {
  Use({{0, 100}}, 0);
  std::vector<uint8_t> buffer(kDataV2PlaintextOffset + 64, 0x45);
  std::span<const uint8_t> sealed;
  ASSERT_TRUE(sealer_.Seal(buffer, 64, sealed));
  std::vector<uint8_t> packet(sealed.begin(), sealed.end());
  opener_.Use(Snapshot(DataChannelRole::kServer, {{1, 200}}, 1));
  std::span<const uint8_t> plaintext;
  uint8_t key_id = 0;
  EXPECT_EQ(opener_.Open(packet, plaintext, key_id), OpenedKind::kDropped);
  sealer_.Use(nullptr);
  EXPECT_FALSE(sealer_.Seal(buffer, 64, sealed));
  EXPECT_FALSE(sealer_.SendIdsSpent());
}

}  // namespace
}  // namespace kivovpn::ovpn
