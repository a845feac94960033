// The checks of a request to the sign-in's loopback server, in their fixed order, up to the
// verdict: the page and status to answer, and the authorization code or the denial it carries.
// Qt-free; the attempt adds what only it knows (whether it has finished).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/account/loopback_request.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::app {

inline constexpr std::string_view kBrowserAuthCallbackPath = "/auth/callback";
inline constexpr size_t kMaxBrowserCallbackTarget = 2048;

enum class BrowserCallbackOutcome {
  kInvalid,  // answered with the invalid page; the attempt goes on waiting
  kCode,     // the received page; the code is in the verdict
  kDenied,   // the denied page
};

struct BrowserCallbackVerdict {
  BrowserCallbackOutcome outcome = BrowserCallbackOutcome::kInvalid;
  int status = 400;
  bool allow_get = false;  // the reply carries "allow: GET"
  platform::SecretBytes code;
};

// One query parameter, percent-decoded.
struct QueryParameter {
  platform::SecretBytes name;
  platform::SecretBytes value;
};

// The query split at "&" and "=" (a piece without "=" has an empty value), each side
// percent-decoded; false for a "%" not followed by two hexadecimal digits.
bool SplitQuery(std::string_view query, std::vector<QueryParameter>& parameters);

// The checks from the method on: `port` is the server's, `peer_address` the connection's, `state`
// the attempt's.
BrowserCallbackVerdict CheckBrowserCallback(const LoopbackRequest& request,
                                            std::string_view peer_address, uint16_t port,
                                            std::span<const uint8_t> state);

}  // namespace kivovpn::app
