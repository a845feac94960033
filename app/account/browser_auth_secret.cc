/*
 * Draws, encodes, checks and compares the secrets of the browser sign-in. Random bytes become
 * URL-safe base64 text through one shared encoder, and SextetOf, the reverse of its alphabet,
 * backs both the check of a canonical secret and that of a PKCE verifier. A challenge is computed
 * after the verifier's form has been checked. The functions keep no state between calls.
 */
#include "app/account/browser_auth_secret.h"

#include <openssl/sha.h>

#include <array>
#include <stdexcept>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

// A character's position is its 6-bit value, so this order and the ranges in SextetOf have to
// change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of a URL-safe base64 character, or -1.
int SextetOf(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

template <typename Out>
void EncodeInto(std::span<const uint8_t> bytes, Out& out) {
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(static_cast<uint8_t>(kAlphabet[(v >> 18) & 63]));
    out.push_back(static_cast<uint8_t>(kAlphabet[(v >> 12) & 63]));
    out.push_back(static_cast<uint8_t>(kAlphabet[(v >> 6) & 63]));
    out.push_back(static_cast<uint8_t>(kAlphabet[v & 63]));
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // One or two bytes are left and are padded with zero bits, giving two or three characters: the
  // single byte 0xFF becomes sextets 63 and 48, written "_w".
  uint32_t v = uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
  out.push_back(static_cast<uint8_t>(kAlphabet[(v >> 18) & 63]));
  out.push_back(static_cast<uint8_t>(kAlphabet[(v >> 12) & 63]));
  if (rest == 2) out.push_back(static_cast<uint8_t>(kAlphabet[(v >> 6) & 63]));
}

bool IsVerifierCharacter(uint8_t c) { return SextetOf(c) >= 0 || c == '.' || c == '~'; }

}  // namespace

std::string Base64UrlEncode(std::span<const uint8_t> bytes) {
  std::string text;
  // Rounds 4n/3 up, the exact unpadded length: 32 bytes give 130 / 3 = 43.
  text.reserve((bytes.size() * 4 + 2) / 3);
  EncodeInto(bytes, text);
  return text;
}

platform::SecretBytes Base64UrlEncodeSecret(std::span<const uint8_t> bytes) {
  platform::SecretBytes text;
  text.reserve((bytes.size() * 4 + 2) / 3);
  EncodeInto(bytes, text);
  return text;
}

// Writes `secret` after the source has filled the raw bytes, so a false result leaves the caller's
// old value in place. Failures other than StateError pass through.
bool DrawBrowserAuthSecret(RandomSource& source, platform::SecretBytes& secret) {
  platform::SecretBytes raw(kBrowserAuthSecretBytes);
  try {
    source.Fill(std::span<uint8_t>(raw.data(), raw.size()));
  } catch (const StateError&) {
    return false;
  }
  secret = Base64UrlEncodeSecret(raw);
  return true;
}

bool IsCanonicalBrowserAuthSecret(std::span<const uint8_t> text) {
  // Also guarantees that text.back() below has a character to read.
  if (text.size() != kBrowserAuthSecretLength) return false;
  for (const uint8_t c : text) {
    if (SextetOf(c) < 0) return false;
  }
  // 43 characters carry 258 bits: the 32 bytes and two spare bits in the last character, which a
  // re-encoding would write as zero.
  return (SextetOf(text.back()) & 0x3) == 0;
}

bool IsCanonicalBrowserAuthSecret(std::string_view text) {
  return IsCanonicalBrowserAuthSecret(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool IsPkceVerifier(std::span<const uint8_t> verifier) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  for (const uint8_t c : verifier) {
    if (!IsVerifierCharacter(c)) return false;
  }
  return true;
}

std::string PkceChallenge(std::span<const uint8_t> verifier) {
  if (!IsPkceVerifier(verifier)) throw std::invalid_argument("Invalid PKCE verifier format.");
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(verifier.data(), verifier.size(), digest.data());
  return Base64UrlEncode(digest);
}

bool SecretEquals(std::span<const uint8_t> stored, std::span<const uint8_t> presented) {
  // Starting from the lengths' difference keeps a repeated pattern from matching: stored "abab"
  // against presented "ab" agrees in every byte read, but 4 ^ 2 = 6 stays in the result.
  uint64_t difference = static_cast<uint64_t>(stored.size() ^ presented.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    // A shorter presented text is read round again, so every stored byte is compared.
    const uint8_t other = presented.empty() ? 0 : presented[i % presented.size()];
    difference |= static_cast<uint8_t>(stored[i] ^ other);
  }
  return difference == 0;
}

}  // namespace kivovpn::app
