// The failure of a browser sign-in: one code, which is also its diagnostic code.
#pragma once

#include <string>

#include "app/runtime/failure.h"

namespace kivovpn::app {

inline constexpr char kBrowserAuthTimeout[] = "browser_auth_timeout";
inline constexpr char kBrowserAuthDenied[] = "browser_auth_denied";
inline constexpr char kBrowserAuthCallbackUnavailable[] = "browser_auth_callback_unavailable";
inline constexpr char kBrowserAuthCanceled[] = "browser_auth_canceled";
inline constexpr char kBrowserAuthLaunchFailed[] = "browser_auth_launch_failed";

class BrowserAuthException : public StructuredFailure {
 public:
  explicit BrowserAuthException(const std::string& code)
      : StructuredFailure(FailureKind::kBrowserAuth, "BrowserAuthException(" + code + ")", code) {}

  const std::string& code() const noexcept { return diagnostic_failure_code(); }
};

}  // namespace kivovpn::app
