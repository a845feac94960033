/*
 * Looks up data channel ciphers by name and checks which names are accepted, and with what key
 * size in bytes.
 */
#include "windows/runner/ovpn/data_channel_cipher.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kivovpn::ovpn {
namespace {

struct Case {
  std::string_view name;
  bool accepted;
  size_t key_size;
};
constexpr Case kCases[] = {
    {"AES-128-GCM", true, 16},
    {"AES-256-GCM", true, 32},
    {"CHACHA20-POLY1305", true, 32},
    {"aes-256-gcm", false, 0},        // names are taken exactly as pushed
    {"ChaCha20-Poly1305", false, 0},
    {"AES-192-GCM", false, 0},
    {"AES-256-CBC", false, 0},        // not an AEAD cipher
    {"BF-CBC", false, 0},
    {"AES-256-GCM ", false, 0},
    {"", false, 0},
};

TEST(DataChannelCipher, TakesExactlyTheThreeAeadNames) {
  for (const Case& c : kCases) {
    const auto cipher = DataChannelCipher::ByName(c.name);
    ASSERT_EQ(cipher.has_value(), c.accepted) << c.name;
    // Refused names end here, so the 0 in their key_size is a filler that is not compared. Reading
    // the empty optional below would be undefined.
    if (!cipher) continue;
    EXPECT_EQ(cipher->name(), c.name);
    EXPECT_EQ(cipher->key_size(), c.key_size) << c.name;
    EXPECT_NE(cipher->evp(), nullptr);
  }
}

}  // namespace
}  // namespace kivovpn::ovpn
