/*
 * Runs a browser sign-in for a desktop program as an authorization-code exchange with a SHA-256
 * proof. Connect checks the query, asks the person if the portal decision says so, and redirects
 * to a loopback address with either a fresh code or an error. Each code is stored in grants_ with
 * its challenge, redirect address, e-mail and expiry. Redeem later takes that code with the
 * verifier behind the challenge and returns the e-mail. Nothing here takes a lock, so callers must
 * serialise the two calls.
 */
#include "tools/account-service/desktop_auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

namespace kivovpn::account_service {
namespace {

constexpr std::string_view kClientId = "kivovpn-windows";
// A character's position is its 6-bit value, so encoder and decoder both depend on this order.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

ServiceReply Refusal(int status, const std::string& code) {
  return {status, Json{{"error", code}}, true};
}

// Writes no padding. Old bits may stay in the upper part of the accumulator, since the mask picks
// out just the six wanted. The single byte 0xFF gives 63, '_', and leaves two bits.
std::string Base64Url(const uint8_t* bytes, size_t size) {
  std::string text;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | bytes[i];
    count += 8;
    while (count >= 6) {
      count -= 6;
      text += kAlphabet[(bits >> count) & 63];
    }
  }
  // Leftover bits are padded with zeros on the right: the two bits 11 become 110000, 48, 'w'. For
  // 32 bytes, 42 characters leave 4 bits over, hence a 43rd.
  if (count > 0) text += kAlphabet[(bits << (6 - count)) & 63];
  return text;
}

// 43 characters of URL-safe base64 that are the one encoding of 32 bytes.
bool IsCanonical32(std::string_view text) {
  if (text.size() != 43) return false;
  std::array<uint8_t, 33> bytes{};
  uint32_t bits = 0;
  int count = 0;
  size_t out = 0;
  for (const char c : text) {
    const size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes[out++] = static_cast<uint8_t>(bits >> count);
    }
  }
  // 43 characters carry 258 bits, two more than 32 bytes need. Encoding again refuses text where
  // those two are not zero: 42 'A's and a 'B' decode to the same bytes as 43 'A's, but only the
  // latter passes.
  return out == 32 && Base64Url(bytes.data(), 32) == text;
}

// The alphabet already holds '-' and '_', so adding '.' and '~' completes the characters a PKCE
// verifier may use.
bool IsVerifier(std::string_view text) {
  return text.size() >= 43 && text.size() <= 128 &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return kAlphabet.find(c) != std::string_view::npos || c == '.' || c == '~';
         });
}

// "http://127.0.0.1:<1024..65535>/auth/callback" exactly.
bool IsLoopbackRedirect(std::string_view uri) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  constexpr std::string_view kPath = "/auth/callback";
  // The strict length comparison keeps prefix and path from overlapping and leaves at least one
  // character of port, which front() below relies on.
  if (uri.size() <= kPrefix.size() + kPath.size() || !uri.starts_with(kPrefix) ||
      !uri.ends_with(kPath)) {
    return false;
  }
  const std::string_view port =
      uri.substr(kPrefix.size(), uri.size() - kPrefix.size() - kPath.size());
  // At most five digits keeps stoi within range, and refusing a leading zero leaves one spelling
  // per port.
  if (port.size() > 5 || port.front() == '0' ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int number = std::stoi(std::string(port));
  return number >= 1024 && number <= 65535;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding, so '+' is a space and "%2F" is 2 * 16 + 15 = 47, '/'. An escape cut short
// by the end of the text fails the whole decode.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

// Each name once; nothing for a malformed escape or a repeated name.
std::optional<std::map<std::string, std::string>> QueryParameters(std::string_view query) {
  std::map<std::string, std::string> parameters;
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    // Without a further '&' the end is the query's size, so start moves past it and the loop
    // stops. A trailing '&' yields one more, empty name, which Connect's count then refuses.
    const size_t end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    const size_t equals = piece.find('=');
    const std::optional<std::string> name = PercentDecode(piece.substr(0, equals));
    const std::optional<std::string> value =
        equals == std::string_view::npos ? std::string() : PercentDecode(piece.substr(equals + 1));
    if (!name || !value || !parameters.emplace(*name, *value).second) return std::nullopt;
    start = end + 1;
  }
  return parameters;
}

std::string RandomCode() {
  std::array<uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return Base64Url(bytes.data(), bytes.size());
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

ServiceReply Redirect(const std::string& location) {
  ServiceReply reply{302, std::nullopt, true};
  reply.headers.emplace_back("Location", location);
  return reply;
}

}  // namespace

ServiceReply DesktopAuthorizations::Connect(std::string_view query, const std::string& email,
                                            PortalDecision decision, TimePoint now) {
  std::optional<std::map<std::string, std::string>> parameters = QueryParameters(query);
  if (!parameters) return Refusal(400, "invalid_request");
  // A person's answer on the asking page comes back as one more parameter.
  std::optional<std::string> answer;
  if (const auto found = parameters->find("decision"); found != parameters->end()) {
    answer = found->second;
    // Removed so that the count below covers just the five request parameters, which makes an
    // unknown extra one a refusal.
    parameters->erase(found);
  }
  const auto get = [&](const char* name) -> const std::string* {
    const auto found = parameters->find(name);
    return found == parameters->end() ? nullptr : &found->second;
  };
  const std::string* client_id = get("client_id");
  const std::string* redirect_uri = get("redirect_uri");
  const std::string* state = get("state");
  const std::string* challenge = get("code_challenge");
  const std::string* method = get("code_challenge_method");
  if (parameters->size() != 5 || client_id == nullptr || *client_id != kClientId ||
      redirect_uri == nullptr || !IsLoopbackRedirect(*redirect_uri) || state == nullptr ||
      !IsCanonical32(*state) || challenge == nullptr || !IsCanonical32(*challenge) ||
      method == nullptr || *method != "S256") {
    return Refusal(400, "invalid_request");
  }
  if (decision == PortalDecision::kAsk && !answer) {
    // The raw query has no decision of its own at this point, so each link repeats the same
    // request with exactly one answer added, and it is validated again on return.
    const std::string base = "/desktop/connect?" + std::string(query) + "&decision=";
    ServiceReply page{200, std::nullopt, true};
    page.html =
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>KivoVPN</title>"
        "</head><body><h1>Connect KivoVPN for Windows?</h1><p>Signed in as " +
        EscapeHtml(email) + ".</p><p><a href=\"" + EscapeHtml(base) +
        "allow\">Allow</a> <a href=\"" + EscapeHtml(base) + "deny\">Deny</a></p></body></html>";
    return page;
  }
  // When asking, an answer other than "allow" counts as a denial. Otherwise an answer in the query
  // has no effect.
  const bool allowed =
      decision == PortalDecision::kAsk ? answer == "allow" : decision == PortalDecision::kAllow;
  // State and redirect address passed the strict checks above, so neither needs escaping here.
  if (!allowed) return Redirect(*redirect_uri + "?state=" + *state + "&error=access_denied");
  std::string code = RandomCode();
  grants_[code] = Grant{*challenge, *redirect_uri, email, now + kDesktopCodeLifetime};
  return Redirect(*redirect_uri + "?state=" + *state + "&code=" + code);
}

std::variant<std::string, ServiceReply> DesktopAuthorizations::Redeem(const Json& body,
                                                                      TimePoint now) {
  const auto text = [&](const char* key) -> const std::string* {
    const auto found = body.find(key);
    return found == body.end() || !found->is_string() ? nullptr
                                                      : &found->get_ref<const std::string&>();
  };
  const std::string* client_id = text("client_id");
  const std::string* code = text("code");
  const std::string* redirect_uri = text("redirect_uri");
  const std::string* verifier = text("code_verifier");
  if (client_id == nullptr || code == nullptr || redirect_uri == nullptr || verifier == nullptr ||
      !IsVerifier(*verifier)) {
    return Refusal(400, "invalid_request");
  }
  const auto found = grants_.find(*code);
  if (found == grants_.end()) return Refusal(400, "desktop_auth_invalid_grant");
  // Copied because the erase below destroys the stored grant. Erasing before the checks means a
  // code gets one attempt, even if the proof then fails.
  const Grant grant = found->second;
  grants_.erase(found);
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const uint8_t*>(verifier->data()), verifier->size(), digest.data());
  const std::string challenge = Base64Url(digest.data(), digest.size());
  // CRYPTO_memcmp reads the same length from both sides, so the sizes are compared first.
  const bool proof = challenge.size() == grant.challenge.size() &&
                     CRYPTO_memcmp(challenge.data(), grant.challenge.data(), challenge.size()) == 0;
  // A code presented exactly at its expiry time is already refused.
  if (!proof || *client_id != kClientId || *redirect_uri != grant.redirect_uri ||
      now >= grant.expires) {
    return Refusal(400, "desktop_auth_invalid_grant");
  }
  return grant.email;
}

}  // namespace kivovpn::account_service
