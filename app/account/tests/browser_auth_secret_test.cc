/*
 * Checks the helpers behind the browser sign-in's proofs: unpadded base64url encoding, drawing a
 * random secret, recognising its canonical text form, deriving the PKCE challenge and comparing
 * secrets. The tests use fixed vectors and scripted random sources, so each expected text is
 * exact. A drawn secret has 32 bytes, which encode to 43 characters, and the canonical check
 * accepts just that form.
 */
#include "app/account/browser_auth_secret.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/runtime/testing/callback_random_source.h"

namespace kivovpn::app {
namespace {

// The span borrows the text, so the text has to outlive the call it is passed to.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Base64UrlEncode, KnownVectorsWithoutPadding) {
  // The last two rows reach the URL-safe characters: fb ff bf splits into the six-bit values 62,
  // 63, 62, 63, hence -_-_. With fb f0 the third group has four data bits, padded with zeros to A.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},
      {"\xfb\xf0", "-_A"},
  };
  for (const auto& [bytes, text] : kCases) {
    EXPECT_EQ(Base64UrlEncode(Bytes(bytes)), text) << text;
    const platform::SecretBytes secret = Base64UrlEncodeSecret(Bytes(bytes));
    EXPECT_EQ(std::string(secret.begin(), secret.end()), text) << text;
  }
}

TEST(DrawBrowserAuthSecret, EncodesThirtyTwoBytesOfTheSource) {
  platform::SecretBytes secret;
  testing::CallbackRandomSource counting([](std::span<uint8_t> out) {
    std::iota(out.begin(), out.end(), uint8_t{0});
    // Any other size makes the source report failure, so the draw succeeds only if it asks for
    // exactly the expected number of bytes.
    return out.size() == kBrowserAuthSecretBytes;
  });
  ASSERT_TRUE(DrawBrowserAuthSecret(counting, secret));
  EXPECT_EQ(std::string(secret.begin(), secret.end()),
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  EXPECT_TRUE(IsCanonicalBrowserAuthSecret(secret));
  testing::CallbackRandomSource failing([](std::span<uint8_t>) { return false; });
  EXPECT_FALSE(DrawBrowserAuthSecret(failing, secret));
}

TEST(IsCanonicalBrowserAuthSecret, FormLengthAndSpareBits) {
  const std::string base = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjX";  // 42 characters
  // The last character's value must be a multiple of four: its two low bits are past the 256th.
  const std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    EXPECT_EQ(IsCanonicalBrowserAuthSecret(base + kAlphabet[i]), i % 4 == 0) << kAlphabet[i];
  }
  // In order: one character short, padded, one too long, then three texts of the right length
  // whose last character is valid but whose 42nd is outside the alphabet, and the empty text.
  for (const std::string& bad : {base, base + "k=", base + "kA", base.substr(1) + "+k",
                                 base.substr(1) + "/k", base.substr(1) + ".k", std::string()}) {
    EXPECT_FALSE(IsCanonicalBrowserAuthSecret(bad)) << bad;
  }
}

TEST(PkceChallenge, S256OfTheVerifierAndItsForm) {
  // The example of the PKCE standard.
  EXPECT_EQ(PkceChallenge(Bytes("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_NO_THROW(PkceChallenge(Bytes(std::string(128, '~'))));
  EXPECT_NO_THROW(PkceChallenge(Bytes(std::string(43, '.'))));
  // The accepted lengths run from 43 to 128, so 42 and 129 lie just outside. The other two have a
  // valid length and fail on their last character.
  for (const std::string& bad : {std::string(42, 'a'), std::string(129, 'a'),
                                 std::string(42, 'a') + "+", std::string(42, 'a') + "="}) {
    // The message is checked along with the type, which EXPECT_THROW alone would not do.
    try {
      PkceChallenge(Bytes(bad));
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid PKCE verifier format.");
    }
  }
}

TEST(SecretEquals, OnlyTheSameBytesOfTheSameLength) {
  const std::string_view stored = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  EXPECT_TRUE(SecretEquals(Bytes(stored), Bytes(stored)));
  // Covers an empty text, a missing first character, one extra character, a difference in the last
  // character alone, and the stored text twice over.
  for (const std::string& other :
       {std::string(), std::string(stored.substr(1)), std::string(stored) + "A",
        std::string(stored.substr(0, 42)) + "A", std::string(stored) + std::string(stored)}) {
    EXPECT_FALSE(SecretEquals(Bytes(stored), Bytes(other))) << other;
  }
  // A presented text that repeats a short prefix must not pass for the stored one.
  EXPECT_FALSE(SecretEquals(Bytes("aaaa"), Bytes("aa")));
  // An empty text has no byte that could differ, so only its length tells it apart.
  EXPECT_FALSE(SecretEquals(Bytes("aaaa"), Bytes("")));
}

}  // namespace
}  // namespace kivovpn::app
