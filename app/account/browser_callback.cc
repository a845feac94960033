/*
 * Decides whether a request to the loopback server carries an authorization code, a denial or
 * neither. CheckBrowserCallback tests method, target, host and peer before it has SplitQuery
 * decode the query, and the state has to match before the other parameter is looked at. Names and
 * values are compared in decoded form. A refusal at any step returns a verdict with the outcome
 * kInvalid and no code.
 */
#include "app/account/browser_callback.h"

#include <algorithm>
#include <optional>
#include <string>

#include "app/account/browser_auth_secret.h"

namespace kivovpn::app {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool Equals(const platform::SecretBytes& bytes, std::string_view text) {
  return bytes.size() == text.size() && std::equal(bytes.begin(), bytes.end(), Bytes(text).begin());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On false, `out` may hold the part decoded so far. A "+" stays a "+" and does not become a space.
bool PercentDecode(std::string_view text, platform::SecretBytes& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(static_cast<uint8_t>(text[i]));
      continue;
    }
    // Both digits have to lie inside the text: "%4" at the end fails, while "%41" gives 4 * 16 + 1
    // = 65, the letter "A".
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<uint8_t>(high * 16 + low));
    i += 2;
  }
  return true;
}

// Leaves the outcome at its default, kInvalid, so a refusal differs from another only in its
// status.
BrowserCallbackVerdict Invalid(int status = 400) {
  BrowserCallbackVerdict verdict;
  verdict.status = status;
  return verdict;
}

// Origin form only: a path from "/", without a scheme, an authority or a fragment.
bool IsOriginForm(std::string_view target) {
  return !target.empty() && target.front() == '/' && !target.starts_with("//") &&
         target.find('#') == std::string_view::npos;
}

}  // namespace

bool SplitQuery(std::string_view query, std::vector<QueryParameter>& parameters) {
  parameters.clear();
  // Without this, an empty query would give one parameter with an empty name.
  if (query.empty()) return true;
  size_t start = 0;
  for (;;) {
    // The last piece has no "&" after it, so the end of the query stands in. "a=1&" still gives a
    // second, empty parameter, which counts towards the two that CheckBrowserCallback expects.
    const size_t end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    const size_t equals = piece.find('=');
    QueryParameter parameter;
    // Only the first "=" divides a piece: "a=b=c" has the value "b=c". Without one, the whole
    // piece is the name.
    if (!PercentDecode(piece.substr(0, equals), parameter.name)) return false;
    if (equals != std::string_view::npos &&
        !PercentDecode(piece.substr(equals + 1), parameter.value)) {
      return false;
    }
    parameters.push_back(std::move(parameter));
    if (end == query.size()) return true;
    start = end + 1;
  }
}

BrowserCallbackVerdict CheckBrowserCallback(const LoopbackRequest& request,
                                            std::string_view peer_address, uint16_t port,
                                            std::span<const uint8_t> state) {
  if (request.method != "GET") {
    BrowserCallbackVerdict verdict = Invalid(405);
    verdict.allow_get = true;
    return verdict;
  }
  const std::string_view target = request.target;
  if (target.size() > kMaxBrowserCallbackTarget || !IsOriginForm(target)) return Invalid();
  const size_t question = target.find('?');
  // The path is compared as sent, before any decoding, so a percent-encoded spelling of it is
  // refused.
  if (target.substr(0, question) != kBrowserAuthCallbackPath) return Invalid();
  if (request.Header("host") != "127.0.0.1:" + std::to_string(port)) return Invalid();
  if (peer_address != "127.0.0.1") return Invalid();

  std::vector<QueryParameter> parameters;
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  // Exactly two parameters with different names, so "state" cannot appear twice and the loop below
  // has one candidate for each pointer.
  if (!SplitQuery(query, parameters) || parameters.size() != 2 ||
      parameters[0].name == parameters[1].name) {
    return Invalid();
  }
  const QueryParameter* given_state = nullptr;
  const QueryParameter* other = nullptr;
  for (const QueryParameter& parameter : parameters) {
    if (Equals(parameter.name, "state")) {
      given_state = &parameter;
    } else {
      other = &parameter;
    }
  }
  if (given_state == nullptr || other == nullptr) return Invalid();
  // Comes before the code or error is read, so a denial with the wrong state does not count as one
  // either.
  if (!IsCanonicalBrowserAuthSecret(given_state->value) ||
      !SecretEquals(state, given_state->value)) {
    return Invalid();
  }
  BrowserCallbackVerdict verdict;
  // The code has to have the same canonical form as the state. Of the errors, "access_denied"
  // alone is a denial; another value gets the invalid page.
  if (Equals(other->name, "code") && IsCanonicalBrowserAuthSecret(other->value)) {
    verdict.outcome = BrowserCallbackOutcome::kCode;
    verdict.code = other->value;
  } else if (Equals(other->name, "error") && Equals(other->value, "access_denied")) {
    verdict.outcome = BrowserCallbackOutcome::kDenied;
  } else {
    return Invalid();
  }
  verdict.status = 200;
  return verdict;
}

}  // namespace kivovpn::app
