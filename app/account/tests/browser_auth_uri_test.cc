/*
 * Checks the local rules of the browser sign-in's addresses: the loopback redirect built from a
 * port, the authorization URI built around it, and the test a token request must pass before the
 * exchange. The URI tests go through one helper that fixes the redirect port, state and challenge,
 * so a difference in the result comes from the endpoint or the client. Refusals are table-driven,
 * and a row differs from an accepted input in the detail it tests.
 */
#include "app/account/browser_auth_uri.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace kivovpn::app {
namespace {

constexpr std::string_view kState = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// The span borrows the text without copying it, so the characters must outlive the call that reads
// them.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Port 54321 is fixed here and reappears percent-encoded in the expected query. The bytes are
// copied into a string just so that they can be compared as text.
std::string Uri(std::string_view endpoint, std::string_view client_id = kDesktopClientId) {
  const platform::SecretBytes uri = BuildAuthorizationUri(
      endpoint, client_id, BrowserAuthRedirectUri(54321), Bytes(kState), kChallenge);
  return std::string(uri.begin(), uri.end());
}

// 1024 and 65535 are also the lowest and highest ports that the token request check further down
// accepts.
TEST(BrowserAuthRedirectUri, LoopbackAddressAndPath) {
  EXPECT_EQ(BrowserAuthRedirectUri(1024), "http://127.0.0.1:1024/auth/callback");
  EXPECT_EQ(BrowserAuthRedirectUri(65535), "http://127.0.0.1:65535/auth/callback");
}

// The whole string is compared, so the order of the parameters counts as well as their values. The
// colons and slashes of the redirect must come out as %3A and %2F.
TEST(BuildAuthorizationUri, ExactQueryInOrder) {
  const std::string query =
      "client_id=kivovpn-windows&redirect_uri=http%3A%2F%2F127.0.0.1%3A54321%2Fauth%2Fcallback"
      "&state=dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"
      "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256";
  EXPECT_EQ(Uri("https://app.kivovpn.invalid/desktop/connect"),
            "https://app.kivovpn.invalid/desktop/connect?" + query);
  // A bare question mark at the end is an empty query: it is accepted and not doubled, so both
  // spellings give the same URI.
  EXPECT_EQ(Uri("https://app.kivovpn.invalid/desktop/connect?"),
            "https://app.kivovpn.invalid/desktop/connect?" + query);
  // Plain http with an explicit port is accepted for a loopback endpoint.
  EXPECT_EQ(Uri("http://127.0.0.1:8443/desktop/connect"),
            "http://127.0.0.1:8443/desktop/connect?" + query);
  // Every byte outside the unreserved set is encoded, in upper-case hexadecimal.
  EXPECT_EQ(Uri("https://h/c", "a+b/é~"),
            "https://h/c?client_id=a%2Bb%2F%C3%A9~" + query.substr(query.find("&redirect_uri")));
}

TEST(BuildAuthorizationUri, RefusesOtherEndpointsAndClients) {
  // The first nine rows break the endpoint: a query with content, a fragment, user information,
  // another scheme, no scheme, no host, a space, nothing at all. The last three keep a valid
  // endpoint, so only the space or control character in the client can cause the refusal.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"https://app.kivovpn.invalid/desktop/connect?x=1", kDesktopClientId},
      {"https://app.kivovpn.invalid/desktop/connect#f", kDesktopClientId},
      {"https://user@app.kivovpn.invalid/desktop/connect", kDesktopClientId},
      {"https://user:pw@app.kivovpn.invalid/", kDesktopClientId},
      {"ftp://app.kivovpn.invalid/desktop/connect", kDesktopClientId},
      {"/desktop/connect", kDesktopClientId},
      {"https:///desktop/connect", kDesktopClientId},
      {"https://:443/desktop/connect", kDesktopClientId},
      {"https://app.kivovpn.invalid/desk top", kDesktopClientId},
      {"", kDesktopClientId},
      {"https://app.kivovpn.invalid/desktop/connect", "kivovpn windows"},
      {"https://app.kivovpn.invalid/desktop/connect", "kivovpn\x7f"},
      {"https://app.kivovpn.invalid/desktop/connect", "kivovpn\n"},
  };
  for (const auto& [endpoint, client] : kCases) {
    try {
      // The result is dropped because the call has to throw; reaching the next line is the
      // failure.
      Uri(endpoint, client);
      ADD_FAILURE() << endpoint << " " << client;
    } catch (const std::invalid_argument& e) {
      // Endpoint and client share one message, so the text does not tell which of them was
      // refused.
      EXPECT_STREQ(e.what(), "Invalid browser authorization endpoint or client.");
    }
  }
}

TEST(IsDesktopTokenRequestValid, LocalChecksOfTheExchange) {
  const std::string code = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  const std::string verifier = std::string(kState);
  struct Case {
    std::string code, verifier, redirect;
    bool valid;
  };
  // The verifier passes at 43 and 128 characters and fails at 42 and 129. The code must have
  // exactly its 43 characters, and ending it in B sets a spare bit: 43 characters carry 258 bits
  // for 256 bits of data, so the last two must be zero. The redirect must match the built form
  // exactly, with a port from 1024 to 65535: 050000 and +5000 fail although a lenient number
  // parser would read them as ports in range.
  const Case kCases[] = {
      {code, verifier, "http://127.0.0.1:1024/auth/callback", true},
      {code, verifier, "http://127.0.0.1:65535/auth/callback", true},
      {code, std::string(128, '~'), "http://127.0.0.1:50000/auth/callback", true},
      {code.substr(0, 42) + "B", verifier, "http://127.0.0.1:50000/auth/callback", false},
      {code.substr(1), verifier, "http://127.0.0.1:50000/auth/callback", false},
      {code, verifier.substr(1), "http://127.0.0.1:50000/auth/callback", false},
      {code, std::string(129, 'a'), "http://127.0.0.1:50000/auth/callback", false},
      {code, verifier, "http://127.0.0.1:1023/auth/callback", false},
      {code, verifier, "http://127.0.0.1:65536/auth/callback", false},
      {code, verifier, "http://127.0.0.1:050000/auth/callback", false},
      {code, verifier, "http://127.0.0.1:/auth/callback", false},
      {code, verifier, "http://127.0.0.1/auth/callback", false},
      {code, verifier, "https://127.0.0.1:50000/auth/callback", false},
      {code, verifier, "http://localhost:50000/auth/callback", false},
      {code, verifier, "http://u@127.0.0.1:50000/auth/callback", false},
      {code, verifier, "http://127.0.0.1:50000/auth/callback?x=1", false},
      {code, verifier, "http://127.0.0.1:50000/auth/callback#f", false},
      {code, verifier, "http://127.0.0.1:50000/auth/other", false},
      {code, verifier, "http://127.0.0.1:+5000/auth/callback", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsDesktopTokenRequestValid(Bytes(c.code), Bytes(c.verifier), c.redirect), c.valid)
        << c.code << " " << c.verifier << " " << c.redirect;
  }
}

}  // namespace
}  // namespace kivovpn::app
