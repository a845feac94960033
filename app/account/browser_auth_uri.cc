/*
 * Writes the loopback redirect URI and the authorization URI, and checks the parts of a token
 * request. BuildAuthorizationUri refuses a bad endpoint or client id before it writes anything,
 * then appends the parameters in a fixed order to a SecretBytes buffer, as the text includes the
 * state. IsDesktopTokenRequestValid takes a redirect URI apart by the same prefix that
 * BrowserAuthRedirectUri writes, so the two have to stay in step.
 */
#include "app/account/browser_auth_uri.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "app/account/browser_auth_secret.h"
#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {
namespace {

constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool IsUnreserved(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool HasControlOrSpace(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, a byte from 0x80 up could be negative as a char and count as a control
    // character.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

bool IsValidEndpoint(std::string_view endpoint) {
  if (HasControlOrSpace(endpoint)) return false;
  const size_t colon = endpoint.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = endpoint.substr(0, colon);
  if (!platform::EqualsIgnoringCase(scheme, "https") &&
      !platform::EqualsIgnoringCase(scheme, "http")) {
    return false;
  }
  const std::string_view rest = endpoint.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.front() == ':' ||
      authority.find('@') != std::string_view::npos) {
    return false;
  }
  if (rest.find('#') != std::string_view::npos) return false;
  const size_t question = rest.find('?');
  // A "?" may stand only as the last character; BuildAuthorizationUri then adds none of its own.
  return question == std::string_view::npos || question + 1 == rest.size();
}

void AppendText(std::string_view text, platform::SecretBytes& out) { out.append(Bytes(text)); }

}  // namespace

std::string BrowserAuthRedirectUri(uint16_t port) {
  // The path is spelled out again in IsDesktopTokenRequestValid and in kBrowserAuthCallbackPath; a
  // change in one place alone makes the app refuse its own callback.
  return std::string(kLoopbackPrefix) + std::to_string(port) + "/auth/callback";
}

void AppendQueryEncoded(std::span<const uint8_t> bytes, platform::SecretBytes& out) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const uint8_t c : bytes) {
    if (IsUnreserved(c)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(static_cast<uint8_t>(kHex[c >> 4]));
      out.push_back(static_cast<uint8_t>(kHex[c & 0xf]));
    }
  }
}

platform::SecretBytes BuildAuthorizationUri(std::string_view endpoint, std::string_view client_id,
                                            std::string_view redirect_uri,
                                            std::span<const uint8_t> state,
                                            std::string_view code_challenge) {
  if (!IsValidEndpoint(endpoint) || HasControlOrSpace(client_id)) {
    throw std::invalid_argument("Invalid browser authorization endpoint or client.");
  }
  platform::SecretBytes uri;
  AppendText(endpoint, uri);
  // back() has a character to read here, since an empty endpoint has no "://" and was refused
  // above.
  if (endpoint.back() != '?') uri.push_back('?');
  AppendText("client_id=", uri);
  AppendQueryEncoded(Bytes(client_id), uri);
  AppendText("&redirect_uri=", uri);
  AppendQueryEncoded(Bytes(redirect_uri), uri);
  AppendText("&state=", uri);
  AppendQueryEncoded(state, uri);
  AppendText("&code_challenge=", uri);
  AppendQueryEncoded(Bytes(code_challenge), uri);
  AppendText("&code_challenge_method=S256", uri);
  return uri;
}

bool IsDesktopTokenRequestValid(std::span<const uint8_t> code, std::span<const uint8_t> verifier,
                                std::string_view redirect_uri) {
  if (!IsCanonicalBrowserAuthSecret(code) || !IsPkceVerifier(verifier)) return false;
  // Exactly the form BrowserAuthRedirectUri writes: a port without a sign or leading zero.
  constexpr std::string_view kPath = "/auth/callback";
  // The length test keeps the subtraction below from wrapping around; a URI with nothing between
  // prefix and path gives an empty port text, refused next.
  if (redirect_uri.size() < kLoopbackPrefix.size() + kPath.size() ||
      !redirect_uri.starts_with(kLoopbackPrefix) || !redirect_uri.ends_with(kPath)) {
    return false;
  }
  const std::string_view port_text = redirect_uri.substr(
      kLoopbackPrefix.size(), redirect_uri.size() - kLoopbackPrefix.size() - kPath.size());
  if (port_text.empty() || port_text.size() > 5 || port_text.front() == '0' ||
      !std::all_of(port_text.begin(), port_text.end(), platform::IsDigit)) {
    return false;
  }
  // At most five digits get here, so the value is no more than 99999 and the conversion cannot
  // overflow. The range then decides: "49152" passes, "80" and "70000" do not.
  unsigned port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  return port >= 1024 && port <= 65535;
}

}  // namespace kivovpn::app
