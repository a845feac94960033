// The browser sign-in's secrets: the state and the PKCE verifier drawn from a secure source, the
// canonical form the state and the authorization code share, and the S256 challenge.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/runtime/random_source.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::app {

inline constexpr size_t kBrowserAuthSecretBytes = 32;
inline constexpr size_t kBrowserAuthSecretLength = 43;  // base64url of 32 bytes, no padding

// URL-safe base64 without "=".
std::string Base64UrlEncode(std::span<const uint8_t> bytes);
platform::SecretBytes Base64UrlEncodeSecret(std::span<const uint8_t> bytes);

// 32 bytes from `source`, as 43 characters of URL-safe base64; false when the source fails.
bool DrawBrowserAuthSecret(RandomSource& source, platform::SecretBytes& secret);

// 43 characters of [A-Za-z0-9_-] that decode to exactly 32 bytes which encode back to the same
// text (so the last character carries no spare bits).
bool IsCanonicalBrowserAuthSecret(std::span<const uint8_t> text);
bool IsCanonicalBrowserAuthSecret(std::string_view text);

// ^[A-Za-z0-9._~-]{43,128}$ in full.
bool IsPkceVerifier(std::span<const uint8_t> verifier);

// URL-safe base64 (no "=") of the SHA-256 of the verifier; throws std::invalid_argument
// "Invalid PKCE verifier format." for a verifier outside the form above.
std::string PkceChallenge(std::span<const uint8_t> verifier);

// Compares a presented secret with the stored one in time that depends on the stored length
// only: the lengths' difference and every byte's difference fold into one value.
bool SecretEquals(std::span<const uint8_t> stored, std::span<const uint8_t> presented);

}  // namespace kivovpn::app
