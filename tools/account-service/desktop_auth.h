// The portal's side of the desktop sign-in: the authorization page that sends the browser back
// to the application's loopback address with a one-time code (or the user's refusal), and the
// redemption of that code against its PKCE proof. HTTP-free, under the account state's lock.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tools/account-service/service_reply.h"

namespace kivovpn::account_service {

// What the signed-in portal user answers on the authorization page.
enum class PortalDecision {
  kAllow,  // at once, as a test's browser needs
  kDeny,   // at once
  kAsk,    // a page with Allow and Deny for a person at a real browser
};

inline constexpr std::chrono::minutes kDesktopCodeLifetime{10};

class DesktopAuthorizations {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // GET /desktop/connect with its raw query: 400 for a request the portal refuses, else a 302 to
  // the loopback address with exactly state and code (or state and error=access_denied), or the
  // page that asks. `email` is the portal's signed-in account.
  ServiceReply Connect(std::string_view query, const std::string& email, PortalDecision decision,
                       TimePoint now);

  // POST /v1/auth/desktop/token's body: the account the code was issued for, or the refusal.
  // A known code is spent by its first redemption, whatever its outcome.
  std::variant<std::string, ServiceReply> Redeem(const Json& body, TimePoint now);

 private:
  struct Grant {
    std::string challenge;
    std::string redirect_uri;
    std::string email;
    TimePoint expires;
  };
  std::map<std::string, Grant> grants_;  // by code
};

}  // namespace kivovpn::account_service
