// The addresses of the browser sign-in: the loopback redirect URI, the portal's authorization URI
// the browser opens, and the local checks of a code exchange's request before anything is sent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::app {

inline constexpr std::string_view kDesktopClientId = "kivovpn-windows";

// "http://127.0.0.1:<port>/auth/callback".
std::string BrowserAuthRedirectUri(uint16_t port);

// Every byte outside A-Za-z0-9-._~ as %XX with upper-case hexadecimal digits.
void AppendQueryEncoded(std::span<const uint8_t> bytes, platform::SecretBytes& out);

// The endpoint (absolute, http or https, a host, no user information, no query beyond an empty
// one, no fragment) with client_id, redirect_uri, state, code_challenge and code_challenge_method
// S256 as its query. Throws std::invalid_argument "Invalid browser authorization endpoint or
// client." for another endpoint, or a client id with a control character, a space or DEL.
platform::SecretBytes BuildAuthorizationUri(std::string_view endpoint, std::string_view client_id,
                                            std::string_view redirect_uri,
                                            std::span<const uint8_t> state,
                                            std::string_view code_challenge);

// The exchange's local checks: a canonical code, a PKCE verifier, and a redirect URI of the
// loopback form on a port in 1024..65535.
bool IsDesktopTokenRequestValid(std::span<const uint8_t> code, std::span<const uint8_t> verifier,
                                std::string_view redirect_uri);

}  // namespace kivovpn::app
