/*
 * Wraps and unwraps control packets with a client and a server end that share one key block, and
 * compares the result with an independent calculation, with fixed bytes and with the other end.
 * The remaining tests cover refusal: altered, repeated, truncated and reflected packets, unusable
 * creation arguments and a spent packet id counter. Every Wrap spends a packet id and every
 * accepted Unwrap records one, so the order of calls within a test matters.
 */
#include "windows/runner/ovpn/tls_crypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "windows/runner/common/testing/hex.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"

namespace kivovpn::ovpn {
namespace {

using kivovpn::testing::FromHex;
using kivovpn::testing::ToHex;

// 7 is odd, so each byte value occurs exactly once in the 256 bytes. Key slices taken from
// different offsets thus differ, and reading a key from the wrong place changes the output.
std::vector<uint8_t> TestKc() {
  std::vector<uint8_t> kc(256);
  for (size_t i = 0; i < kc.size(); ++i) kc[i] = static_cast<uint8_t>(i * 7 + 3);
  return kc;
}

const ControlHeader kResetHeader{Opcode::kControlHardResetClientV3, 0,
                                 {{1, 2, 3, 4, 5, 6, 7, 8}}};

// The clock comes first because members are initialised in declaration order and both Create calls
// take it. Only the client holds a wrapped key, four bytes here, and the two ends start at
// different times and packet ids, so a mix-up of the two shows.
struct Pair {
  platform::FakeClock clock;
  TlsCrypt client = *TlsCrypt::Create(TlsCryptRole::kClient, TestKc(), FromHex("ee ff 00 04"),
                                      0x5f000000, kTlsCryptV2ClientFirstPacketId, clock);
  TlsCrypt server =
      *TlsCrypt::Create(TlsCryptRole::kServer, TestKc(), {}, 0x5f000010, 1, clock);
};

// The first reset computed independently from the layout: the header in clear, the tag
// HMAC-SHA256(Kc[192..224), header | body), the body under AES-256-CTR(Kc[128..160), tag[0..16)).
TEST(TlsCrypt, WrapsTheFirstResetAsLaidOut) {
  Pair pair;
  const std::vector<uint8_t> body = FromHex("00 00000000");
  std::vector<uint8_t> packet;
  ASSERT_TRUE(pair.client.Wrap(kResetHeader, body, packet));

  const std::vector<uint8_t> kc = TestKc();
  // 17 bytes: 0x50 is opcode 10 with key id 0, then the session, the packet id and the time, both
  // big-endian.
  const std::vector<uint8_t> header = FromHex("50 0102030405060708 0f000001 5f000000");
  std::vector<uint8_t> signed_bytes = header;
  signed_bytes.insert(signed_bytes.end(), body.begin(), body.end());
  uint8_t tag[32];
  unsigned int tag_size = 0;
  HMAC(EVP_sha256(), kc.data() + 192, 32, signed_bytes.data(), signed_bytes.size(), tag,
       &tag_size);
  std::vector<uint8_t> ciphertext(body.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The first 16 bytes of the tag serve as the counter block, so the tag has to be finished before
  // encryption starts. CTR mode adds no padding, so the ciphertext is as long as the body.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, kc.data() + 128, tag);
  EVP_EncryptUpdate(ctx, ciphertext.data(), &n, body.data(), static_cast<int>(body.size()));
  EVP_CIPHER_CTX_free(ctx);

  std::vector<uint8_t> expected = header;
  expected.insert(expected.end(), tag, tag + 32);
  expected.insert(expected.end(), ciphertext.begin(), ciphertext.end());
  const std::vector<uint8_t> wkc = FromHex("ee ff 00 04");
  expected.insert(expected.end(), wkc.begin(), wkc.end());  // outside the tag, in clear
  EXPECT_EQ(ToHex(packet), ToHex(expected));
  // One Wrap uses up exactly one packet id.
  EXPECT_EQ(pair.client.next_packet_id(), kTlsCryptV2ClientFirstPacketId + 1);
}

// Fixed vectors, computed outside this code base (a stand-alone HMAC-SHA256 and a command-line
// AES-256-CTR) from Kc = (7i + 3) mod 256 and the layout.
TEST(TlsCrypt, MatchesFixedVectorsInBothDirections) {
  Pair pair;
  std::vector<uint8_t> packet;
  ASSERT_TRUE(pair.client.Wrap(kResetHeader, FromHex("00 00000000"), packet));
  EXPECT_EQ(ToHex(packet),
            ToHex(FromHex("50 0102030405060708 0f000001 5f000000"
                          "442375be367dab950d6c691aeb3c86d96cd365d9cf98a4539c9875c3ce801e3c"
                          "6d65b5bfa6 eeff0004")));

  // A packet from the server's side, under the keys of the other direction. A round trip alone
  // would not notice an error that both ends share; fixed bytes do.
  const std::vector<uint8_t> server_reset = FromHex(
      "40 0909090909090909 00000001 5f000010"
      "edd1e4b14341c8234070f0b311a5f8dda0f0234e6f617f36f3cdfbca8c0b772c"
      "9d0872898468a80bffaa2d9d1d7917cceb9aae22d92a52");
  std::vector<uint8_t> body;
  const auto unwrapped = pair.client.Unwrap(server_reset, body);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->header.opcode, Opcode::kControlHardResetServerV2);
  // One ack for message 0 of the client's session, then message id 0, then six bytes of payload.
  EXPECT_EQ(ToHex(body), ToHex(FromHex("01 00000000 0102030405060708 00000000 0001 0002 0001")));
}

TEST(TlsCrypt, AppendsTheWrappedKeyOnlyToV3ResetAndWkcPackets) {
  struct Case {
    Opcode opcode;
    bool carries;
  };
  constexpr Case kCases[] = {{Opcode::kControlHardResetClientV3, true},
                             {Opcode::kControlWkcV1, true},
                             {Opcode::kControlV1, false},
                             {Opcode::kAckV1, false}};
  Pair pair;
  for (const Case& c : kCases) {
    std::vector<uint8_t> packet;
    ASSERT_TRUE(pair.client.Wrap({c.opcode, 0, kResetHeader.session}, FromHex("00"), packet));
    // The minimum is the 17 header bytes plus the 32-byte tag, 49 in all. One body byte makes 50,
    // and the wrapped key adds its four bytes where it is carried.
    EXPECT_EQ(packet.size(), kTlsCryptMinPacketSize + 1 + (c.carries ? 4 : 0));
  }
}

TEST(TlsCrypt, RoundTripsBothWays) {
  Pair pair;
  const std::vector<uint8_t> body = FromHex("01 00000000 0102030405060708 00000000 0001 0002 0001");
  std::vector<uint8_t> packet;
  const ControlHeader header{Opcode::kControlHardResetServerV2, 0, {{9, 9, 9, 9, 9, 9, 9, 9}}};
  ASSERT_TRUE(pair.server.Wrap(header, body, packet));
  std::vector<uint8_t> opened;
  const auto unwrapped = pair.client.Unwrap(packet, opened);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->header.opcode, Opcode::kControlHardResetServerV2);
  EXPECT_EQ(unwrapped->header.session, header.session);
  EXPECT_EQ(unwrapped->packet_id, 1u);
  EXPECT_EQ(unwrapped->time, 0x5f000010u);
  EXPECT_EQ(opened, body);

  // The buffer is emptied before it takes the second packet, so the server sees that packet alone.
  packet.clear();
  ASSERT_TRUE(pair.client.Wrap({Opcode::kControlV1, 0, kResetHeader.session}, body, packet));
  ASSERT_TRUE(pair.server.Unwrap(packet, opened));
  // The buffer still held the first body; had Unwrap appended to it, this comparison would fail.
  EXPECT_EQ(opened, body);
}

TEST(TlsCrypt, RefusesEveryTamperedByte) {
  Pair pair;
  std::vector<uint8_t> packet;
  ASSERT_TRUE(pair.server.Wrap({Opcode::kControlV1, 0, kResetHeader.session},
                               FromHex("00 00000001 1603030010"), packet));
  // Covers header, tag and ciphertext alike. In byte 0 the flip changes only the key id, which is
  // refused too because the tag covers the clear header. Most of these copies keep the genuine
  // packet id, so recording a refused one would block the real packet below.
  for (size_t i = 0; i < packet.size(); ++i) {
    std::vector<uint8_t> tampered = packet;
    tampered[i] ^= 0x01;
    std::vector<uint8_t> opened;
    EXPECT_FALSE(pair.client.Unwrap(tampered, opened)) << "byte " << i;
  }
  std::vector<uint8_t> opened;
  EXPECT_TRUE(pair.client.Unwrap(packet, opened));  // the refusals left the window alone
}

TEST(TlsCrypt, RefusesReplaysAndShortPackets) {
  Pair pair;
  std::vector<uint8_t> first;
  std::vector<uint8_t> second;
  ASSERT_TRUE(pair.server.Wrap({Opcode::kControlV1, 0, kResetHeader.session},
                               FromHex("00 00000001"), first));
  ASSERT_TRUE(pair.server.Wrap({Opcode::kControlV1, 0, kResetHeader.session},
                               FromHex("00 00000002"), second));
  std::vector<uint8_t> opened;
  // The second packet has the higher id, so the first one then arrives behind the newest but
  // inside the replay window.
  EXPECT_TRUE(pair.client.Unwrap(second, opened));
  EXPECT_TRUE(pair.client.Unwrap(first, opened));   // late but new
  EXPECT_FALSE(pair.client.Unwrap(first, opened));  // replayed
  EXPECT_FALSE(pair.client.Unwrap(second, opened));
  // Each length from empty up to one byte below the minimum, which must be refused without reading
  // past the end.
  for (size_t size = 0; size < kTlsCryptMinPacketSize; ++size) {
    EXPECT_FALSE(pair.client.Unwrap(std::span(first).first(size), opened)) << size;
  }
}

TEST(TlsCrypt, RefusesPacketsWrappedWithTheOtherDirection) {
  Pair pair;
  std::vector<uint8_t> packet;
  ASSERT_TRUE(pair.client.Wrap({Opcode::kControlV1, 0, kResetHeader.session}, FromHex("00 00000001"),
                               packet));
  std::vector<uint8_t> opened;
  // Both ends hold the same Kc but use different parts of it for each direction, so the client
  // cannot open its own packet.
  EXPECT_FALSE(pair.client.Unwrap(packet, opened));  // a reflected packet
}

TEST(TlsCrypt, RefusesKeysOfTheWrongSize) {
  platform::FakeClock clock;
  EXPECT_FALSE(TlsCrypt::Create(TlsCryptRole::kClient, std::vector<uint8_t>(255), {}, 1, 1, clock));
  // The key is fine here; the starting packet id 0 is what gets refused, as the replay window does
  // not accept that id either.
  EXPECT_FALSE(TlsCrypt::Create(TlsCryptRole::kClient, TestKc(), {}, 1, 0, clock));
}

TEST(TlsCrypt, StopsWhenThePacketIdCounterIsSpent) {
  platform::FakeClock clock;
  // Starts at the largest 32-bit id, so one packet is still allowed. The next must fail rather
  // than go back to 0, since ids would then repeat under the same key.
  auto crypt = TlsCrypt::Create(TlsCryptRole::kClient, TestKc(), {}, 1, 0xFFFFFFFF, clock);
  ASSERT_TRUE(crypt);
  std::vector<uint8_t> packet;
  EXPECT_TRUE(crypt->Wrap({Opcode::kControlV1, 0, kResetHeader.session}, FromHex("00 00000001"),
                          packet));
  EXPECT_FALSE(crypt->Wrap({Opcode::kControlV1, 0, kResetHeader.session}, FromHex("00 00000002"),
                           packet));
}

}  // namespace
}  // namespace kivovpn::ovpn
