// The code exchange's parts that need no connection: the local checks before anything is sent,
// the request body, and the reading of the service's reply into a session.
#pragma once

#include <span>
#include <string_view>

#include "app/account/api_exception.h"
#include "app/model/models.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::app {

struct DesktopTokenExchange {
  static constexpr char kPath[] = "/v1/auth/desktop/token";
  static constexpr char kInvalidRequest[] = "desktop_auth_invalid_request";
  static constexpr char kInvalidResponse[] = "browser_auth_invalid_response";
  static constexpr size_t kMaxExpiresAt = 64;

  // ApiException 400 desktop_auth_invalid_request unless the code is canonical, the verifier of
  // the PKCE form and the redirect URI the loopback one.
  static void CheckRequest(std::span<const uint8_t> code, std::span<const uint8_t> verifier,
                           std::string_view redirect_uri);

  // {"client_id":"kivovpn-windows","code":…,"redirect_uri":…,"code_verifier":…}, for a request
  // that passed CheckRequest (none of its texts needs escaping).
  static platform::SecretBytes RequestBody(std::span<const uint8_t> code,
                                           std::span<const uint8_t> verifier,
                                           std::string_view redirect_uri);

  // ApiException 502 browser_auth_invalid_response carrying the reply's `status`.
  static ApiException InvalidResponse(int status);

  // A 201 reply's JSON object with an expires_at of at most 64 characters that reads as a date
  // and time, as a session; anything else (another success status included) is ApiException 502
  // browser_auth_invalid_response with the reply's status.
  static AuthSession ReadReply(int status, std::string_view body_text);
};

}  // namespace kivovpn::app
