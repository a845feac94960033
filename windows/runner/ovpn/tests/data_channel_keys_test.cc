/*
 * Checks how key material is cut into a cipher key and an implicit IV for each direction, and that
 * client and server get mirrored halves.
 */
#include "windows/runner/ovpn/data_channel_keys.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace kivovpn::ovpn {
namespace {

// Byte i holds the value i, so a wrong key or IV shows the offset it was read from. Past 255 the
// values repeat, which is harmless in the size test.
std::vector<uint8_t> Material(size_t size = kDataChannelKeyMaterialSize) {
  std::vector<uint8_t> material(size);
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i);
  return material;
}

platform::SecretBytes Range(size_t begin, size_t end) {
  platform::SecretBytes bytes;
  for (size_t i = begin; i < end; ++i) bytes.push_back(static_cast<uint8_t>(i));
  return bytes;
}

struct Case {
  std::string_view cipher;
  DataChannelRole role;
  // Offsets into the material. For the AES-128-GCM client, receive_key_at 128 with key_size 16
  // means bytes 128 to 143, and its receive IV is bytes 192 to 199.
  size_t send_key_at, receive_key_at, key_size, send_iv_at, receive_iv_at;
};
// The client sends with bytes 0..127 (key at 0, IV at 64) and receives with 128..255.
constexpr Case kCases[] = {
    {"AES-128-GCM", DataChannelRole::kClient, 0, 128, 16, 64, 192},
    {"AES-256-GCM", DataChannelRole::kClient, 0, 128, 32, 64, 192},
    {"CHACHA20-POLY1305", DataChannelRole::kClient, 0, 128, 32, 64, 192},
    {"AES-128-GCM", DataChannelRole::kServer, 128, 0, 16, 192, 64},
    {"AES-256-GCM", DataChannelRole::kServer, 128, 0, 32, 192, 64},
};

TEST(DataChannelKeys, CutsEachDirectionFromItsHalf) {
  for (const Case& c : kCases) {
    const auto cipher = DataChannelCipher::ByName(c.cipher);
    ASSERT_TRUE(cipher);
    const auto keys = DataChannelKeys::FromKeyMaterial(Material(), *cipher, c.role);
    ASSERT_TRUE(keys) << c.cipher;
    EXPECT_EQ(keys->send.cipher_key, Range(c.send_key_at, c.send_key_at + c.key_size)) << c.cipher;
    EXPECT_EQ(keys->receive.cipher_key, Range(c.receive_key_at, c.receive_key_at + c.key_size));
    EXPECT_EQ(keys->send.implicit_iv, Range(c.send_iv_at, c.send_iv_at + 8)) << c.cipher;
    EXPECT_EQ(keys->receive.implicit_iv, Range(c.receive_iv_at, c.receive_iv_at + 8));
  }
}

TEST(DataChannelKeys, RefusesMaterialOfAnotherSize) {
  const auto cipher = DataChannelCipher::ByName("AES-256-GCM");
  ASSERT_TRUE(cipher);
  // Sizes just below and above 256 show that the length must match exactly: longer material is
  // refused, not trimmed.
  for (size_t size : {0, 128, 255, 257, 512}) {
    EXPECT_FALSE(DataChannelKeys::FromKeyMaterial(Material(size), *cipher, DataChannelRole::kClient))
        << size;
  }
}

}  // namespace
}  // namespace kivovpn::ovpn
