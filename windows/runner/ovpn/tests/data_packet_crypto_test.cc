/*
 * Seals and opens data packets and checks the bytes, the status codes and the state left behind.
 * Both ends of a connection are built from the same key material, so what one end seals with its
 * send key the other opens with its receive key. The sender's state is a packet id counter that
 * the caller holds and sealing advances; the receiver's is a replay window, which a packet must
 * pass as well as authentication. There are two routes: one-shot calls that work on vectors, and
 * reusable contexts that work inside the caller's buffer. The tests compare them with each other
 * and with fixed packets.
 */
#include "windows/runner/ovpn/data_packet_crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "windows/runner/common/testing/hex.h"
#include "windows/runner/ovpn/data_packet_header.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"

namespace kivovpn::ovpn {
namespace {

using kivovpn::testing::FromHex;
using kivovpn::testing::ToHex;

constexpr std::string_view kCipherNames[] = {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"};
// Key id 1 and this peer id give the four header bytes 49 0a 0b 0c: opcode 9 shifted left by three
// bits, plus the key id, is 0x49.
constexpr DataPacketIds kIds{1, 0x0a0b0c};

// The cast keeps the low byte, so byte 20 is 265 - 256 = 9. Since 13 is odd, 256 consecutive bytes
// are all different, and a key cut at the wrong offset cannot match by chance.
std::vector<uint8_t> Material() {
  std::vector<uint8_t> material(kDataChannelKeyMaterialSize);
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 13 + 5);
  return material;
}

// Twenty bytes are one full AES block and four bytes of the next, so the fixed packets cover a
// partial block too.
const std::vector<uint8_t> kPlaintext = FromHex("6b69766f76706e2064617461206368616e6e656c");

// Both ends of one key state.
struct Ends {
  // The lookup result is dereferenced unchecked, so name has to be one that ByName accepts.
  explicit Ends(std::string_view name) : cipher(*DataChannelCipher::ByName(name)) {}
  // Members are initialised in the order they are declared. The cipher has to stand before the two
  // key sets, and the clock before the windows that are given it.
  DataChannelCipher cipher;
  DataChannelKeys client =
      *DataChannelKeys::FromKeyMaterial(Material(), cipher, DataChannelRole::kClient);
  DataChannelKeys server =
      *DataChannelKeys::FromKeyMaterial(Material(), cipher, DataChannelRole::kServer);
  platform::FakeClock clock;
  // One window per end, because the two directions number their packets independently. With a
  // shared window, packet id 0x102 from the server would look like a replay of the client's 0x102.
  // No test here moves the clock.
  ReplayWindow client_replay{clock};
  ReplayWindow server_replay{clock};
};

// Computed outside this code base from the layout alone: key material byte i = i*13+5, key id 1,
// peer id 0x0a0b0c, packet id 0x102, nonce = packet id | implicit IV, AAD = the first 8 bytes,
// tag before the ciphertext. The GCM packets come from Python's `cryptography` package (OpenSSL
// underneath, so they check our layout rather than the primitive); the ChaCha20-Poly1305
// packets agree with a plain-Python implementation of that cipher as well.
struct Vector {
  std::string_view cipher;
  std::string_view client_to_server;
  std::string_view server_to_client;
};
constexpr Vector kVectors[] = {
    {"AES-128-GCM",
     "490a0b0c 00000102 90115d7104fffd3eb1f07aac713fde62 ac3882564255450d3a015e12311b1205411e4042",
     "490a0b0c 00000102 a3e2c04fb013588410cdb5acadecd35e af9c9b9175df944964a2e6005d04533fece8c793"},
    {"AES-256-GCM",
     "490a0b0c 00000102 68c2d0584e607497ee7806ef636ec201 8e096199083c801b085da9d54b68942956a1bb1d",
     "490a0b0c 00000102 9bc490e170fddf6c9f204d4f5104369d 90cb00696416fd20bd8e11935910670d9b5a5135"},
    {"CHACHA20-POLY1305",
     "490a0b0c 00000102 65340db0660b94c01163d38ef6079e2d ef68a934b7b9174fc33913d89ee4e3df8019b0be",
     "490a0b0c 00000102 e55eda9ae0ff02ea66706ae311103e6e 001840037c4e6128b764483e99821c3940cb73cf"},
};

TEST(DataPacketCrypto, MatchesIndependentlyComputedPackets) {
  for (const Vector& v : kVectors) {
    Ends ends(v.cipher);
    // Passed by reference: the call uses 0x102 for this packet and leaves the id for the next one.
    uint32_t next_id = 0x102;
    std::vector<uint8_t> packet;
    ASSERT_EQ(EncryptDataPacket(ends.cipher, ends.client.send, kIds, next_id, kPlaintext, packet),
              EncryptDataStatus::kOk);
    // The round trip through FromHex removes the spaces that set off header, packet id, tag and
    // ciphertext in the table. Comparing text also makes a mismatch readable.
    EXPECT_EQ(ToHex(packet), ToHex(FromHex(v.client_to_server))) << v.cipher;
    EXPECT_EQ(next_id, 0x103u);

    std::vector<uint8_t> plaintext;
    // Opens the fixed packet, not the one just sealed, so a mistake made the same way in sealing
    // and opening cannot cancel itself out.
    EXPECT_EQ(DecryptDataPacket(ends.cipher, ends.server.receive, kIds, ends.server_replay,
                                FromHex(v.client_to_server), plaintext),
              DecryptDataStatus::kOk)
        << v.cipher;
    EXPECT_EQ(plaintext, kPlaintext);
    EXPECT_EQ(DecryptDataPacket(ends.cipher, ends.client.receive, kIds, ends.client_replay,
                                FromHex(v.server_to_client), plaintext),
              DecryptDataStatus::kOk)
        << v.cipher;
    EXPECT_EQ(plaintext, kPlaintext);
  }
}

// A P_DATA_V1 packet (opcode byte 0x31, AAD the packet id alone), packet id 7, AES-256-GCM,
// server to client; computed the same way as above.
TEST(DataPacketCrypto, OpensDataV1Packets) {
  // 0x31 is opcode 6 with key id 1. This format carries no peer id, so the one in kIds has nothing
  // to be compared with.
  Ends ends("AES-256-GCM");
  std::vector<uint8_t> plaintext;
  EXPECT_EQ(DecryptDataPacket(
                ends.cipher, ends.client.receive, kIds, ends.client_replay,
                FromHex("31 00000007 9a780c1b9023ab35c261e9f48689b3d9 "
                        "c8273a3686432f10f4665c94404647a5621c4a70"),
                plaintext),
            DecryptDataStatus::kOk);
  EXPECT_EQ(plaintext, kPlaintext);
}

TEST(DataPacketCrypto, RoundTripsEveryCipherBothWays) {
  for (std::string_view name : kCipherNames) {
    Ends ends(name);
    uint32_t client_next = 1;
    uint32_t server_next = 1;
    // The sizes sit on and around the 16-byte AES block, and the last is the usual Ethernet MTU.
    for (size_t size : {1, 2, 15, 16, 17, 100, 1500}) {
      std::vector<uint8_t> message(size);
      for (size_t i = 0; i < size; ++i) message[i] = static_cast<uint8_t>(i ^ size);
      std::vector<uint8_t> packet;
      std::vector<uint8_t> opened;
      ASSERT_EQ(EncryptDataPacket(ends.cipher, ends.client.send, kIds, client_next, message, packet),
                EncryptDataStatus::kOk);
      // The overhead is 4 header bytes, 4 of packet id and 16 of tag, 24 in total, so 100 bytes
      // become 124.
      EXPECT_EQ(packet.size(), size + kDataV2Overhead);
      ASSERT_EQ(DecryptDataPacket(ends.cipher, ends.server.receive, kIds, ends.server_replay,
                                  packet, opened),
                DecryptDataStatus::kOk)
          << name << " " << size;
      EXPECT_EQ(opened, message);
      // EncryptDataPacket appends to its output. Without this the server's packet would follow the
      // client's in the same vector and could not be opened.
      packet.clear();
      ASSERT_EQ(EncryptDataPacket(ends.cipher, ends.server.send, kIds, server_next, message, packet),
                EncryptDataStatus::kOk);
      ASSERT_EQ(DecryptDataPacket(ends.cipher, ends.client.receive, kIds, ends.client_replay,
                                  packet, opened),
                DecryptDataStatus::kOk)
          << name << " " << size;
      EXPECT_EQ(opened, message);
    }
    // Seven sizes used ids 1 to 7.
    EXPECT_EQ(client_next, 8u);
  }
}

TEST(DataPacketCrypto, RefusesEveryTamperedByteAndKeepsItsState) {
  for (std::string_view name : kCipherNames) {
    Ends ends(name);
    uint32_t next = 5;
    std::vector<uint8_t> packet;
    ASSERT_EQ(EncryptDataPacket(ends.cipher, ends.client.send, kIds, next, kPlaintext, packet),
              EncryptDataStatus::kOk);
    // The packet is 44 bytes, so this makes 132 forgeries per cipher. Changes to the first bytes
    // can fail the header checks before any decryption, which is why the test asks for any status
    // but kOk.
    for (size_t i = 0; i < packet.size(); ++i) {
      for (uint8_t flip : {0x01, 0x80, 0xff}) {
        std::vector<uint8_t> tampered = packet;
        tampered[i] ^= flip;
        // A marker value: if a failed call wrote or cleared its output, the comparison below would
        // show it.
        std::vector<uint8_t> untouched = {0xaa};
        // Flipping byte 4 with 0xff turns packet id 5 into 0xff000005. Recording that id before
        // authentication would push the window far ahead, and the genuine packet 5 would then be
        // too old.
        EXPECT_NE(DecryptDataPacket(ends.cipher, ends.server.receive, kIds, ends.server_replay,
                                    tampered, untouched),
                  DecryptDataStatus::kOk)
            << name << " byte " << i << " flip " << int{flip};
        EXPECT_EQ(untouched, std::vector<uint8_t>{0xaa});
      }
    }
    // Nothing the forgeries did reached the replay window: the genuine packet still opens.
    std::vector<uint8_t> opened;
    EXPECT_EQ(DecryptDataPacket(ends.cipher, ends.server.receive, kIds, ends.server_replay, packet,
                                opened),
              DecryptDataStatus::kOk)
        << name;
  }
}

TEST(DataPacketCrypto, RefusesReplaysAndTheOtherDirectionsKey) {
  for (std::string_view name : kCipherNames) {
    Ends ends(name);
    // The packets get ids 1 and 2 and are opened in reverse, so the window has to accept an older
    // id that it has not seen yet.
    uint32_t next = 1;
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    ASSERT_EQ(EncryptDataPacket(ends.cipher, ends.client.send, kIds, next, kPlaintext, first),
              EncryptDataStatus::kOk);
    ASSERT_EQ(EncryptDataPacket(ends.cipher, ends.client.send, kIds, next, kPlaintext, second),
              EncryptDataStatus::kOk);
    std::vector<uint8_t> opened;
    // The client's own receive key is the wrong one for what the client sent.
    EXPECT_EQ(DecryptDataPacket(ends.cipher, ends.client.receive, kIds, ends.client_replay, first,
                                opened),
              DecryptDataStatus::kAuthenticationFailed);
    EXPECT_EQ(DecryptDataPacket(ends.cipher, ends.server.receive, kIds, ends.server_replay, second,
                                opened),
              DecryptDataStatus::kOk);
    EXPECT_EQ(DecryptDataPacket(ends.cipher, ends.server.receive, kIds, ends.server_replay, first,
                                opened),
              DecryptDataStatus::kOk);  // late, within the window
    EXPECT_EQ(DecryptDataPacket(ends.cipher, ends.server.receive, kIds, ends.server_replay, first,
                                opened),
              DecryptDataStatus::kReplayed);
    EXPECT_EQ(DecryptDataPacket(ends.cipher, ends.server.receive, kIds, ends.server_replay, second,
                                opened),
              DecryptDataStatus::kReplayed);
  }
}

// The fast path keeps one context per direction across packets: each packet must come out as
// a fresh context would seal it, and a forgery must not upset the next packet's opening.
TEST(DataPacketCrypto, OneContextPerDirectionSealsAndOpensInPlace) {
  for (std::string_view name : kCipherNames) {
    Ends ends(name);
    // The pair shares one key, the client's send key being the server's receive key. Create
    // returns null on failure, hence the check before use.
    const auto seal = DataDirectionContext::Create(ends.cipher, ends.client.send,
                                                   DataDirection::kSeal);
    const auto open = DataDirectionContext::Create(ends.cipher, ends.server.receive,
                                                   DataDirection::kOpen);
    ASSERT_TRUE(seal && open) << name;
    // Two counters that start equal, so both routes use the same packet id in each round. A
    // different id would change the nonce, and the bytes could not match.
    uint32_t next = 1;
    uint32_t fresh_next = 1;
    // A 3-byte packet follows a 1400-byte one, so anything left in a context by the longer packet
    // would show.
    for (size_t size : {1, 16, 17, 1400, 3}) {
      std::vector<uint8_t> message(size);
      for (size_t i = 0; i < size; ++i) message[i] = static_cast<uint8_t>(i * 7 + size);
      // Room for the header, packet id and tag comes first, then the plaintext. The five spare
      // bytes at the end check that sealed covers just the packet and not the whole buffer.
      std::vector<uint8_t> buffer(kDataV2PlaintextOffset + size + 5);
      std::copy(message.begin(), message.end(), buffer.begin() + kDataV2PlaintextOffset);
      std::span<const uint8_t> sealed;
      ASSERT_EQ(SealDataPacket(seal.get(), kIds, next, buffer, size, sealed),
                EncryptDataStatus::kOk);
      std::vector<uint8_t> fresh;
      ASSERT_EQ(EncryptDataPacket(ends.cipher, ends.client.send, kIds, fresh_next, message, fresh),
                EncryptDataStatus::kOk);
      EXPECT_EQ(ToHex(std::vector<uint8_t>(sealed.begin(), sealed.end())), ToHex(fresh))
          << name << " " << size;
      // The result is a view into buffer, so it stays valid only as long as buffer does and is not
      // resized.
      EXPECT_EQ(sealed.data(), buffer.data());

      // The forgery keeps the genuine packet id and is tried first. If a failed opening used up
      // the id, the genuine packet after it would come back as a replay.
      std::vector<uint8_t> forged(sealed.begin(), sealed.end());
      forged.back() ^= 0x01;
      std::span<const uint8_t> plaintext;
      EXPECT_EQ(OpenDataPacket(open.get(), kIds, ends.server_replay, forged, plaintext),
                DecryptDataStatus::kAuthenticationFailed);
      // Opening overwrites the ciphertext with the plaintext, so it works on a copy and leaves the
      // sealed bytes alone.
      std::vector<uint8_t> received(sealed.begin(), sealed.end());
      ASSERT_EQ(OpenDataPacket(open.get(), kIds, ends.server_replay, received, plaintext),
                DecryptDataStatus::kOk)
          << name << " " << size;
      EXPECT_EQ(std::vector<uint8_t>(plaintext.begin(), plaintext.end()), message);
      EXPECT_EQ(plaintext.data(), received.data() + kDataV2Overhead);
    }
  }
}

TEST(DataPacketCrypto, InPlaceSealingRefusesWhatDoesNotFit) {
  Ends ends("AES-256-GCM");
  const auto seal =
      DataDirectionContext::Create(ends.cipher, ends.client.send, DataDirection::kSeal);
  const auto open =
      DataDirectionContext::Create(ends.cipher, ends.client.receive, DataDirection::kOpen);
  // Exactly enough for 10 bytes of plaintext: 11 is refused below and 10 fits at the end.
  std::vector<uint8_t> buffer(kDataV2PlaintextOffset + 10);
  std::span<const uint8_t> sealed;
  uint32_t next = 1;
  EXPECT_EQ(SealDataPacket(seal.get(), kIds, next, buffer, 11, sealed), EncryptDataStatus::kNoRoom);
  // Three bytes are fewer than the plaintext offset itself. Subtracting that offset from the
  // buffer size would wrap around to a huge unsigned number and appear to leave room.
  EXPECT_EQ(SealDataPacket(seal.get(), kIds, next, std::span(buffer).first(3), 1, sealed),
            EncryptDataStatus::kNoRoom);
  EXPECT_EQ(SealDataPacket(nullptr, kIds, next, buffer, 10, sealed),
            EncryptDataStatus::kCipherFailure);
  // A context made to open never seals, whatever its key.
  EXPECT_EQ(SealDataPacket(open.get(), kIds, next, buffer, 10, sealed),
            EncryptDataStatus::kCipherFailure);
  // Four refusals have used no packet id, so the successful call after them still gets id 1.
  EXPECT_EQ(next, 1u);
  EXPECT_EQ(SealDataPacket(seal.get(), kIds, next, buffer, 10, sealed), EncryptDataStatus::kOk);
  EXPECT_EQ(sealed.size(), buffer.size());

  // A key of the wrong length makes no context.
  DataChannelDirectionKey short_key;
  // AES-256-GCM needs 32 bytes. The IV has its proper size, which leaves the key length as the
  // reason for the refusal.
  short_key.cipher_key.assign(16, 1);
  short_key.implicit_iv.assign(kImplicitIvSize, 2);
  EXPECT_EQ(DataDirectionContext::Create(ends.cipher, short_key, DataDirection::kSeal), nullptr);
}

struct HeaderCase {
  std::string_view packet_hex;
  DecryptDataStatus status;
};
// Checked against key id 1 and peer id 0x0a0b0c before any cryptography.
const HeaderCase kHeaderCases[] = {
    {"", DecryptDataStatus::kNotDataPacket},
    {"48", DecryptDataStatus::kNotDataPacket},                  // P_DATA_V2 without its peer id
    {"21 0a0b0c 00000001", DecryptDataStatus::kNotDataPacket},  // a control opcode
    {"48 0a0b0c 00000001 00000000000000000000000000000000 00", DecryptDataStatus::kWrongKeyId},
    {"4a 0a0b0c 00000001 00000000000000000000000000000000 00", DecryptDataStatus::kWrongKeyId},
    {"30 00000001 00000000000000000000000000000000 00", DecryptDataStatus::kWrongKeyId},
    {"49 0a0b0d 00000001 00000000000000000000000000000000 00", DecryptDataStatus::kWrongPeerId},
    {"49 ffffff 00000001 00000000000000000000000000000000 00", DecryptDataStatus::kWrongPeerId},
    {"49 0a0b0c", DecryptDataStatus::kTooShort},
    {"49 0a0b0c 00000001 00000000000000000000000000000000", DecryptDataStatus::kTooShort},
    {"31 00000001 000000000000000000000000000000", DecryptDataStatus::kTooShort},
    {"49 0a0b0c 00000000 00000000000000000000000000000000 00", DecryptDataStatus::kReplayed},
    {"49 0a0b0c 00000001 00000000000000000000000000000000 00",
     DecryptDataStatus::kAuthenticationFailed},
};

// The window starts empty, so the statuses show where a packet stops. Packet id 0 is reported as
// replayed although its tag is wrong too, so that check comes before authentication. A P_DATA_V2
// packet needs at least 25 bytes, 24 of overhead and one of ciphertext, so the 24-byte case is too
// short.
TEST(DataPacketCrypto, ChecksTheHeaderFirst) {
  Ends ends("AES-256-GCM");
  for (const HeaderCase& c : kHeaderCases) {
    std::vector<uint8_t> opened;
    EXPECT_EQ(DecryptDataPacket(ends.cipher, ends.client.receive, kIds, ends.client_replay,
                                FromHex(c.packet_hex), opened),
              c.status)
        << c.packet_hex;
  }
}

TEST(DataPacketCrypto, PacketIdsNeverWrap) {
  Ends ends("CHACHA20-POLY1305");
  // The highest id is still usable once. The counter then wraps to 0, which marks the ids as
  // spent; going on from there would repeat nonces under the same key, which breaks these ciphers.
  uint32_t next = std::numeric_limits<uint32_t>::max();
  std::vector<uint8_t> packet;
  ASSERT_EQ(EncryptDataPacket(ends.cipher, ends.client.send, kIds, next, kPlaintext, packet),
            EncryptDataStatus::kOk);
  EXPECT_EQ(ToHex(std::vector<uint8_t>(packet.begin(), packet.begin() + 8)),
            ToHex(FromHex("490a0b0c ffffffff")));
  EXPECT_EQ(next, 0u);
  // Kept for comparison, because a refused call must not append anything to packet.
  const std::vector<uint8_t> sent = packet;
  EXPECT_EQ(EncryptDataPacket(ends.cipher, ends.client.send, kIds, next, kPlaintext, packet),
            EncryptDataStatus::kPacketIdsSpent);
  EXPECT_EQ(packet, sent);
  EXPECT_EQ(next, 0u);
}

TEST(DataPacketCrypto, RefusesWhatCannotBeSent) {
  Ends ends("AES-128-GCM");
  struct Case {
    DataPacketIds ids;
    size_t plaintext_size;
    EncryptDataStatus status;
  };
  // A key id has three bits, so 8 is the first that does not fit, and a peer id has 24, so
  // 0x1000000 is one too many. The last row takes the highest value of both.
  const Case cases[] = {
      {{8, 1}, 10, EncryptDataStatus::kInvalidIds},
      {{0, 0x1000000}, 10, EncryptDataStatus::kInvalidIds},
      {{0, 1}, 0, EncryptDataStatus::kEmptyPlaintext},
      {{7, kMaxPeerId}, 1, EncryptDataStatus::kOk},
  };
  for (const Case& c : cases) {
    uint32_t next = 1;
    std::vector<uint8_t> packet = {0x55};
    EXPECT_EQ(EncryptDataPacket(ends.cipher, ends.client.send, c.ids, next,
                                std::vector<uint8_t>(c.plaintext_size, 1), packet),
              c.status);
    const bool ok = c.status == EncryptDataStatus::kOk;
    EXPECT_EQ(next, ok ? 2u : 1u);
    // The byte already in packet stays in front of the appended data: the accepted row gives 1 + 1
    // + 24 = 26 bytes. A refusal leaves that one byte and the counter unchanged.
    EXPECT_EQ(packet.size(), ok ? 1 + c.plaintext_size + kDataV2Overhead : 1u);
  }
}

}  // namespace
}  // namespace kivovpn::ovpn
