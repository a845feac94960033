/*
 * Turns a sign-in failure into the message shown to the user, from the exception's type, the stage
 * reached and the route. The exception is tried as a browser, API and channel error in turn, and
 * the first match decides. DescribeSignInStage supplies the flags that FallbackText uses when no
 * specific text fits.
 */
#include "app/core/session/sign_in_failure.h"

#include <optional>

#include "app/account/api_exception.h"
#include "app/account/browser_auth_exception.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/core/local_failure_texts.h"
#include "app/core/platform_error_texts.h"
#include "app/runtime/channel_client.h"

namespace kivovpn::app {
namespace {

// The order matters: every finalizing stage is also marked accepted, so testing accepted first
// would hide the finalizing text. A timeout during kProfileRequest gives the accepted text, and
// unreachable counts only during the exchange.
std::string FallbackText(const SignInStageInfo& info, bool unreachable) {
  if (info.finalizing) return kSignInNotFinalizedText;
  if (info.accepted) return kSignInAcceptedProfileUnavailableText;
  return unreachable ? kSignInServiceUnreachableText : kSignInServiceUnavailableText;
}

std::string BrowserAuthText(const std::string& code) {
  if (code == kBrowserAuthTimeout) return kBrowserAuthTimeoutText;
  if (code == kBrowserAuthDenied) return kBrowserAuthDeniedText;
  if (code == kBrowserAuthLaunchFailed) return kBrowserLaunchFailedText;
  if (code == kBrowserAuthCallbackUnavailable) return kBrowserCallbackUnavailableText;
  return kBrowserResponseInvalidText;
}

// Goes from specific to general: a local failure text, then the browser codes, then those common
// to both routes, then the stage's fallback.
std::string ApiText(const ApiException& error, const SignInStageInfo& info, bool browser) {
  if (std::optional<std::string> local = LocalApiFailureMessage(error)) return *local;
  const std::string& code = error.error_code();
  const int status = error.status_code();
  if (browser) {
    if (code == "desktop_auth_invalid_grant") return kBrowserGrantInvalidText;
    if (code == "desktop_auth_unavailable") return kBrowserSignInUnavailableText;
    // Has to precede the general unauthorized test below, which would call a browser login that
    // was not yet accepted an expired session.
    if (!info.accepted && (code == "account_login_required" || error.IsUnauthorized())) {
      return kBrowserLoginRequiredText;
    }
    if (code == "desktop_auth_invalid_request" || code == "invalid_json" ||
        code == "browser_auth_invalid_response") {
      return kBrowserResponseInvalidText;
    }
  }
  // Limited to the exchange, the one stage not marked accepted. A 401 with another code falls
  // through to the expired-session text.
  if (!info.accepted && status == 401 && code == "invalid_credentials") {
    return kInvalidCredentialsText;
  }
  if (error.IsUnauthorized()) return kSessionExpiredText;
  if (status == 429 && code == "rate_limited") return kTooManySignInAttemptsText;
  // Status and code must both match: a 503 with some other code counts as unavailable, not
  // unreachable.
  const bool unreachable = (status == 408 && code == kRequestTimeout) ||
                           (status == 503 && code == kApiResolutionUnavailable);
  return FallbackText(info, unreachable);
}

}  // namespace

SignInStageInfo DescribeSignInStage(SignInStage stage) {
  switch (stage) {
    case SignInStage::kExchange:
      return {"account_authentication", false, false};
    case SignInStage::kProfileRequest:
      return {"session_validation", false, true};
    case SignInStage::kLocalIdentity:
      return {"local_identity", true, true};
    case SignInStage::kTokenSave:
      return {"saved_session_storage", true, true};
    case SignInStage::kDeviceList:
      return {"device_catalogue", true, true};
  }
  // Reached only by a value outside the enumeration, which is treated like the exchange.
  return {"account_authentication", false, false};
}

std::string SignInFailureMessage(const std::exception_ptr& failure, SignInStage stage,
                                 SignInRoute route) {
  const SignInStageInfo info = DescribeSignInStage(stage);
  if (const auto browser = FailureAs<BrowserAuthException>(failure)) {
    return BrowserAuthText(browser->code());
  }
  if (const auto api = FailureAs<ApiException>(failure)) {
    return ApiText(*api, info, route == SignInRoute::kBrowser);
  }
  if (const std::optional<std::string> channel = ChannelErrorCodeOf(failure)) {
    // Storage codes are recognised by prefix, so new ones under it need no change here; other
    // channel codes, save the one below, get the identity text.
    if (channel->starts_with("storage_") || channel->starts_with("secure_storage_")) {
      return kProtectedStorageUnusableText;
    }
    if (*channel == "runtime_owned_by_another_user") return kRuntimeOwnedByAnotherUserText;
    return kSecureIdentityUnpreparedText;
  }
  bool unreachable = false;
  if (const auto app = FailureAs<AppFailure>(failure)) {
    const FailureKind kind = app->kind();
    unreachable = kind == FailureKind::kSocket || kind == FailureKind::kTls ||
                  kind == FailureKind::kHttpTransport || kind == FailureKind::kTimeout;
  }
  return FallbackText(info, unreachable);
}

}  // namespace kivovpn::app
