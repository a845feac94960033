// Which failures of the subscription check before connecting are the service's own refusal to
// let the account connect: only those stop the connection; any other failure lets it go on.
#pragma once

#include "app/account/api_exception.h"

namespace kivovpn::app {

// A reply of the service (it carries its HTTP status, or it has no local cause) that ends the
// session (401 "unauthorized") or that the service itself sent as 403 "subscription_required".
bool IsServiceSubscriptionRefusal(const ApiException& error);

}  // namespace kivovpn::app
