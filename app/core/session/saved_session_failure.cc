/*
 * Sorts a failed check of the saved token into a rejection or a pending verification with its
 * message. An ApiException is judged first by IsRejection and, if it is not one, worded by
 * PendingApiMessage. Other failures stay pending, and their kind only picks between the
 * unreachable and unavailable texts.
 */
#include "app/core/session/saved_session_failure.h"

#include "app/account/api_exception.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/core/local_failure_texts.h"

namespace kivovpn::app {
namespace {

// A 401 "unauthorized" counts only as the service's reply: one made locally, without it, says
// nothing about the token.
bool IsRejection(const ApiException& error) {
  // An unauthorized error with neither an HTTP status nor a local code still counts as a
  // rejection.
  return error.IsUnauthorized() &&
         (error.diagnostic_http_status().has_value() || !error.local_diagnostic_code().has_value());
}

std::string PendingApiMessage(const ApiException& error) {
  if (std::optional<std::string> local = LocalApiFailureMessage(error)) return *std::move(local);
  if (error.error_code() == kApiResolutionUnavailable || error.error_code() == kRequestTimeout) {
    return kSignInServiceUnreachableText;
  }
  return kSignInServiceUnavailableText;
}

bool IsUnreachable(const std::exception_ptr& failure) {
  // The type behind an exception_ptr shows only by rethrowing it. Anything but an AppFailure gives
  // no kind, which equals none of those compared below.
  const std::optional<FailureKind> kind = [&]() -> std::optional<FailureKind> {
    try {
      std::rethrow_exception(failure);
    } catch (const AppFailure& app_failure) {
      return app_failure.kind();
    } catch (...) {
      return std::nullopt;
    }
  }();
  return kind == FailureKind::kSocket || kind == FailureKind::kTls ||
         kind == FailureKind::kHttpTransport || kind == FailureKind::kTimeout;
}

}  // namespace

SavedSessionFailure ClassifySavedSessionFailure(const std::exception_ptr& failure) {
  if (const std::optional<ApiException> error = FailureAs<ApiException>(failure)) {
    if (IsRejection(*error)) return {.rejected = true, .message = std::nullopt};
    return {.rejected = false, .message = PendingApiMessage(*error)};
  }
  // Must come before IsUnreachable, since rethrowing a null exception_ptr is undefined.
  if (!failure) return {.rejected = false, .message = kSignInServiceUnavailableText};
  return {.rejected = false,
          .message = IsUnreachable(failure) ? kSignInServiceUnreachableText
                                            : kSignInServiceUnavailableText};
}

}  // namespace kivovpn::app
