/*
 * Counts an error as the service's refusal only when it carries an HTTP status, or has no local
 * diagnostic code to explain it.
 */
#include "app/core/subscription_refusal.h"

namespace kivovpn::app {

bool IsServiceSubscriptionRefusal(const ApiException& error) {
  const bool from_service = error.diagnostic_http_status() || !error.local_diagnostic_code();
  if (!from_service) return false;
  return error.IsUnauthorized() ||
         (error.status_code() == 403 && error.diagnostic_http_status() == 403 &&
          error.error_code() == "subscription_required");
}

}  // namespace kivovpn::app
