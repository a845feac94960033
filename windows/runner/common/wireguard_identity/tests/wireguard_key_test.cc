/*
 * Checks the key helpers: which key texts are accepted, how raw bytes are encoded, how a public
 * key is derived and what clamping changes. Tables of fixed inputs give the expected values.
 * Generated pairs have none, so they are checked for their clamped bits and against the
 * derivation.
 */
#include "windows/runner/common/wireguard_identity/wireguard_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivovpn::wireguard {
namespace {

using platform::SecretBytes;

// Takes two digits at a time, so "7707" becomes 0x77, 0x07. An odd digit at the end would be
// dropped without notice.
SecretBytes FromHex(std::string_view hex) {
  SecretBytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::string Text(const SecretBytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Bytes 0 to 31, encoded by an encoder other than ours.
constexpr std::string_view kCountingKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST(IsValidWireGuardKey, AcceptsOnlyTheCanonicalTextOf32Bytes) {
  struct Case {
    std::string text;
    bool valid;
  };
  // 43 characters carry 258 bits and a key has 256, so the low two bits of the last character must
  // be zero. "8" stands for 60, binary 111100, and passes; "9" stands for 61 and sets a bit that
  // belongs to no key byte. Refusing it leaves exactly one text for each key.
  const Case cases[] = {
      {std::string(kCountingKey), true},
      {"//////////////////////////////////////////8=", true},
      {std::string(43, 'A') + "=", true},
      {std::string(kCountingKey.substr(0, 43)), false},        // 43 characters
      {std::string(kCountingKey) + "=", false},                // 45 characters
      {std::string(kCountingKey.substr(0, 43)) + "A", false},  // no padding
      {std::string(42, 'A') + "==", false},                    // 31 bytes
      {std::string(kCountingKey).replace(42, 1, "9"), false},  // stray bits past the key
      {std::string(kCountingKey).replace(0, 1, "-"), false},   // URL-safe alphabet
      {std::string(kCountingKey).replace(5, 1, "_"), false},
      {std::string(kCountingKey).replace(10, 1, " "), false},
      {std::string(kCountingKey).replace(10, 1, std::string(1, '\0')), false},
      {std::string(kCountingKey).replace(10, 1, "="), false},  // padding inside
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidWireGuardKey(c.text), c.valid) << c.text;
}

TEST(EncodeWireGuardKey, Makes44CharactersFrom32BytesOnly) {
  SecretBytes counting;
  for (uint8_t i = 0; i < 32; ++i) counting.push_back(i);
  EXPECT_EQ(Text(EncodeWireGuardKey(counting)), kCountingKey);
  // In plain base64 31 and 33 bytes also make 44 characters, so the length of the text would not
  // show the mistake; the encoder has to refuse by input size.
  EXPECT_TRUE(EncodeWireGuardKey(SecretBytes(31)).empty());
  EXPECT_TRUE(EncodeWireGuardKey(SecretBytes(33)).empty());
  EXPECT_TRUE(EncodeWireGuardKey({}).empty());
}

// RFC 7748, section 6.1: both parties' private and public keys.
TEST(DeriveX25519PublicKey, MatchesTheRfc7748Vectors) {
  struct Case {
    std::string_view private_key;
    std::string_view public_key;
  };
  constexpr Case kCases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const Case& c : kCases) {
    SecretBytes private_key = FromHex(c.private_key);
    SecretBytes public_key;
    ASSERT_TRUE(DeriveX25519PublicKey(private_key, public_key)) << c.private_key;
    EXPECT_EQ(public_key, FromHex(c.public_key)) << c.private_key;
    // X25519 clamps the scalar itself: the stored, clamped form has the same public value.
    ClampX25519PrivateKey(std::span<uint8_t, 32>(private_key.data(), 32));
    // The input now differs: in the first case byte 0 went from 0x77 to 0x70 and byte 31 from 0x2A
    // to 0x6A.
    ASSERT_TRUE(DeriveX25519PublicKey(private_key, public_key));
    EXPECT_EQ(public_key, FromHex(c.public_key)) << c.private_key;
  }
  // Starts with one byte so that the check below shows a failed derivation clears its output.
  SecretBytes public_key{1};
  EXPECT_FALSE(DeriveX25519PublicKey(SecretBytes(31), public_key));
  EXPECT_TRUE(public_key.empty());
}

TEST(ClampX25519PrivateKey, ClearsAndSetsTheFixedBits) {
  struct Case {
    uint8_t first, last, clamped_first, clamped_last;
  };
  // Byte 0 is masked with 0xF8; byte 31 is masked with 0x7F and then gets 0x40. So 0x07 becomes
  // 0x00, 0x80 becomes 0x40 and 0x3F becomes 0x7F.
  constexpr Case kCases[] = {
      {0xFF, 0xFF, 0xF8, 0x7F},
      {0x00, 0x00, 0x00, 0x40},
      {0x07, 0x80, 0x00, 0x40},
      {0x08, 0x3F, 0x08, 0x7F},
  };
  for (const Case& c : kCases) {
    // The filler has a known value, so a change to a neighbouring byte would show in byte 1.
    SecretBytes key(32, 0x55);
    key[0] = c.first;
    key[31] = c.last;
    ClampX25519PrivateKey(std::span<uint8_t, 32>(key.data(), 32));
    EXPECT_EQ(key[0], c.clamped_first);
    EXPECT_EQ(key[31], c.clamped_last);
    EXPECT_EQ(key[1], 0x55);
  }
}

TEST(GenerateWireGuardKeyPair, MakesFreshClampedPairs) {
  WireGuardKeyPair first;
  WireGuardKeyPair second;
  ASSERT_TRUE(GenerateWireGuardKeyPair(first));
  ASSERT_TRUE(GenerateWireGuardKeyPair(second));
  for (const WireGuardKeyPair* pair : {&first, &second}) {
    ASSERT_EQ(pair->private_key.size(), 32u);
    EXPECT_EQ(pair->private_key[0] % 8, 0);
    EXPECT_GE(pair->private_key[31], 0x40);
    EXPECT_LE(pair->private_key[31], 0x7F);
    SecretBytes derived;
    ASSERT_TRUE(DeriveX25519PublicKey(pair->private_key, derived));
    EXPECT_EQ(pair->public_key, derived);
  }
  // Two random keys of this size do not coincide in practice; equal ones would mean that the
  // generator repeats itself.
  EXPECT_NE(first.private_key, second.private_key);
}

}  // namespace
}  // namespace kivovpn::wireguard
