/*
 * Covers the key exchange messages that follow the TLS handshake: parsing the server's block,
 * building the client's block and its peer-info text, and deriving the 256 bytes of data channel
 * key material from both sides' random values and session ids. Server blocks are assembled by
 * hand, so that single fields can be made wrong, while the derivation is held against fixed bytes.
 */
#include "windows/runner/ovpn/key_method.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/ovpn/legacy_key_derivation.h"

namespace kivovpn::ovpn {
namespace {

// Lays out a four-byte literal, the method byte, the random bytes and then the options with a
// two-byte length, high byte first. The arguments allow malformed blocks as well.
std::vector<uint8_t> ServerBlock(uint32_t literal, uint8_t method, size_t randoms,
                                 std::string_view options, bool nul) {
  std::vector<uint8_t> block = {uint8_t(literal >> 24), uint8_t(literal >> 16),
                                uint8_t(literal >> 8), uint8_t(literal), method};
  for (size_t i = 0; i < randoms; ++i) block.push_back(uint8_t(i));
  // The length counts the closing NUL: "V4" is sent as 0, 3, 'V', '4', 0.
  const size_t size = options.size() + (nul ? 1 : 0);
  block.push_back(uint8_t(size >> 8));
  block.push_back(uint8_t(size));
  block.insert(block.end(), options.begin(), options.end());
  if (nul) block.push_back(0);
  return block;
}

TEST(ParseServerKeyMethod2, TakesWellFormedBlocksOnly) {
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    bool parsed;
  };
  std::vector<uint8_t> with_tail = ServerBlock(0, 2, 64, "V4,dev-type tun", true);
  with_tail.insert(with_tail.end(), {0, 0, 0, 0, 0, 0});  // username, password, peer-info
  // The length field still says 3 while two bytes are left, so the parser must compare it with
  // what remains before reading.
  std::vector<uint8_t> cut = ServerBlock(0, 2, 64, "V4", true);
  cut.pop_back();
  // The method sits in the low four bits, so 0x12 still reads as method 2. Trailing strings may be
  // absent, but a non-empty options string must end in NUL.
  const Case cases[] = {
      {"ends after the options", ServerBlock(0, 2, 64, "V4,dev-type tun", true), true},
      {"with the empty strings", with_tail, true},
      {"flags in the high bits", ServerBlock(0, 0x12, 64, "V4", true), true},
      {"empty options", ServerBlock(0, 2, 64, "", false), true},
      {"literal not zero", ServerBlock(1, 2, 64, "V4", true), false},
      {"key method 1", ServerBlock(0, 1, 64, "V4", true), false},
      {"randoms short", ServerBlock(0, 2, 63, "", false), false},
      {"options without NUL", ServerBlock(0, 2, 64, "V4", false), false},
      {"options cut", cut, false},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseServerKeyMethod2(c.block);
    EXPECT_EQ(parsed.has_value(), c.parsed) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->random1.size(), kKeyRandomSize);
    }
  }
  const auto parsed = ParseServerKeyMethod2(ServerBlock(0, 2, 64, "V4,dev-type tun", true));
  EXPECT_EQ(parsed->options, "V4,dev-type tun");
  // The random bytes count up from 0 and random1 takes the first 32, so random2 has to begin with
  // 32.
  EXPECT_EQ(parsed->random2[0], 32);
}

TEST(BuildClientKeyMethod2, LaysOutTheBlock) {
  const auto source = ClientKeySource::Generate();
  ASSERT_TRUE(source);
  platform::SecretBytes block;
  ASSERT_TRUE(BuildClientKeyMethod2(*source, "V4", "IV_PROTO=142\n", block));
  const std::vector<uint8_t> head = {0, 0, 0, 0, 2};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), block.begin()));
  EXPECT_TRUE(std::equal(source->pre_master.begin(), source->pre_master.end(), block.begin() + 5));
  // Starts at 117 = 5 + 48 + 32 + 32, after the head, the pre-master secret and both randoms. Then
  // come the options, an empty username, an empty password and the peer-info length, 14 for 13
  // characters and a NUL.
  const std::vector<uint8_t> tail = {0, 3, 'V', '4', 0, 0, 0, 0, 0, 0, 14};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), block.begin() + 117));
  EXPECT_EQ(block.size(), 117u + 5 + 4 + 2 + 14);
  EXPECT_EQ(block.back(), 0);

  // Text that is too long makes the call fail; it is not cut short.
  EXPECT_FALSE(BuildClientKeyMethod2(*source, std::string(512, 'x'), "", block));
  EXPECT_FALSE(BuildClientKeyMethod2(*source, "V4", std::string(2000, 'x'), block));
}

TEST(BuildPeerInfo, RefusesNamesThePeerWouldDrop) {
  std::string bad;
  const std::vector<std::pair<std::string, std::string>> good = {{"IV_VER", "1.0"},
                                                                  {"UV_NAME", "a b"}};
  EXPECT_EQ(BuildPeerInfo(good, bad), "IV_VER=1.0\nUV_NAME=a b\n");
  // A name needs a known prefix with something after it, and a hyphen is not allowed. The last
  // pair has a good name, but the newline in its value would start a second entry of its own.
  for (const auto& pair : std::vector<std::pair<std::string, std::string>>{
           {"XV_VER", "1"}, {"IV_", "1"}, {"IV_A-B", "1"}, {"IV_X", "a\nIV_INJECTED=1"}}) {
    const std::vector<std::pair<std::string, std::string>> lines = {pair};
    EXPECT_FALSE(BuildPeerInfo(lines, bad)) << pair.first;
    EXPECT_EQ(bad, pair.first);
  }
}

TEST(DeriveLegacyKeyMaterial, MatchesTheTls10Prf) {
  ClientKeySource client;
  ServerKeyMethod2 server;
  for (uint8_t i = 0; i < 48; ++i) client.pre_master.push_back(i);
  // Four different fill bytes, so mixing up two of the randoms would change the result.
  client.random1.assign(32, 0x10);
  client.random2.assign(32, 0x20);
  server.random1.assign(32, 0x30);
  server.random2.assign(32, 0x40);
  const SessionId client_session{{1, 2, 3, 4, 5, 6, 7, 8}};
  const SessionId server_session{{9, 10, 11, 12, 13, 14, 15, 16}};
  platform::SecretBytes material;
  ASSERT_TRUE(DeriveLegacyKeyMaterial(client, server, client_session, server_session, material));
  ASSERT_EQ(material.size(), 256u);
  // Computed independently from the RFC 2246 definition (MD5 and SHA-1 P_hash, XORed).
  const uint8_t first[] = {0xc9, 0x48, 0x81, 0xfa, 0x1e, 0xd9, 0x6e, 0xb8,
                           0x6a, 0xdb, 0x43, 0x5d, 0x20, 0x48, 0x21, 0x06};
  // The final 16 bytes are compared too, because a fault in the later output blocks would leave
  // the first ones correct.
  const uint8_t last[] = {0x6a, 0x10, 0xeb, 0x87, 0x96, 0x44, 0x9d, 0xe4,
                          0xda, 0xa4, 0x9b, 0x18, 0x44, 0x2e, 0xbd, 0x5b};
  EXPECT_TRUE(std::equal(std::begin(first), std::end(first), material.begin()));
  EXPECT_TRUE(std::equal(std::begin(last), std::end(last), material.end() - 16));

  // One byte short is refused, since the derivation needs full 32-byte randoms.
  client.random1.pop_back();
  EXPECT_FALSE(DeriveLegacyKeyMaterial(client, server, client_session, server_session, material));
}

}  // namespace
}  // namespace kivovpn::ovpn
