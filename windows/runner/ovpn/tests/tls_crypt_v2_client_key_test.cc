/*
 * Builds client key files in memory and checks that the parser accepts the right PEM name with a
 * wrapped key of 290 to 1024 bytes whose last two bytes state its length. An accepted file is
 * split into the key block Kc and the wrapped key behind it. Text that is broken, incomplete or
 * too large gives no key.
 */
#include "windows/runner/ovpn/tls_crypt_v2_client_key.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "windows/runner/ovpn/openssl_owners.h"

namespace kivovpn::ovpn {
namespace {

// Kc = 00 01 02 ..., WKc = `wkc_size` bytes of 0xAA ending in `declared` as u16.
std::vector<uint8_t> KeyBody(size_t wkc_size, size_t declared) {
  std::vector<uint8_t> body;
  for (size_t i = 0; i < kTlsCryptKeyBlockSize; ++i) body.push_back(static_cast<uint8_t>(i));
  body.resize(kTlsCryptKeyBlockSize + wkc_size, 0xAA);
  // Big-endian, and the length counts these two bytes as well: 299 is 0x012B, stored as 01 2B. The
  // wrapped part must therefore be at least two bytes long.
  body[body.size() - 2] = static_cast<uint8_t>(declared >> 8);
  body[body.size() - 1] = static_cast<uint8_t>(declared);
  return body;
}

std::vector<uint8_t> Pem(const char* name, const std::vector<uint8_t>& body) {
  const UniqueBio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), name, "", body.data(), static_cast<long>(body.size()));
  char* text = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &text);
  // The text pointer refers to memory owned by the BIO and has no terminating zero, so the bytes
  // are copied by size before the BIO is freed on return.
  return std::vector<uint8_t>(text, text + size);
}

struct Case {
  const char* name;
  size_t wkc_size;
  size_t declared;
  bool accepted;
};
// Both limits are tested from either side: 289 and 290, 1024 and 1025. The declared 555 is 299 +
// 256, so its low byte matches and only the high byte gives it away.
constexpr Case kCases[] = {
    {"OpenVPN tls-crypt-v2 client key", 299, 299, true},   // the usual timestamp metadata
    {"OpenVPN tls-crypt-v2 client key", 290, 290, true},   // no metadata
    {"OpenVPN tls-crypt-v2 client key", 1024, 1024, true}, // the largest
    {"OpenVPN tls-crypt-v2 client key", 1025, 1025, false},
    {"OpenVPN tls-crypt-v2 client key", 289, 289, false},
    {"OpenVPN tls-crypt-v2 client key", 299, 298, false},  // trailing length disagrees
    {"OpenVPN tls-crypt-v2 client key", 299, 555, false},
    {"OpenVPN tls-crypt-v2 server key", 299, 299, false},  // the server's key
    {"OpenVPN Static key V1", 299, 299, false},
};

TEST(ParseTlsCryptV2ClientKey, SplitsKcAndWrappedKey) {
  for (const Case& c : kCases) {
    const auto key = ParseTlsCryptV2ClientKey(Pem(c.name, KeyBody(c.wkc_size, c.declared)));
    ASSERT_EQ(key.has_value(), c.accepted) << c.name << " " << c.wkc_size << " " << c.declared;
    if (!key) continue;
    ASSERT_EQ(key->kc.size(), kTlsCryptKeyBlockSize);
    EXPECT_EQ(key->kc[0], 0);
    // Kc counts up from 0, so its first and last byte show that the cut lies in the right place.
    EXPECT_EQ(key->kc[255], 255);
    ASSERT_EQ(key->wrapped.size(), c.wkc_size);
    EXPECT_EQ(key->wrapped[0], 0xAA);
  }
}

TEST(ParseTlsCryptV2ClientKey, RefusesTextThatIsNoKey) {
  // An empty file, a body that is not base64, and a decodable body without its end line.
  const std::string texts[] = {
      "",
      "-----BEGIN OpenVPN tls-crypt-v2 client key-----\n!!!!\n"
      "-----END OpenVPN tls-crypt-v2 client key-----\n",
      "-----BEGIN OpenVPN tls-crypt-v2 client key-----\nAAAA\n",  // no end line
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(ParseTlsCryptV2ClientKey(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())))
        << text;
  }
  // One byte above the size limit.
  std::vector<uint8_t> huge(kMaxTlsCryptV2KeyFileSize + 1, 'A');
  EXPECT_FALSE(ParseTlsCryptV2ClientKey(huge));
}

}  // namespace
}  // namespace kivovpn::ovpn
