// What an account-service failure becomes for the user and for the reports: the text of a failure
// that happened on this computer, its diagnostic record, and the card of a capacity refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/account/api_exception.h"
#include "app/model/models.h"
#include "app/model/report/diagnostic_error.h"

namespace kivovpn::app {

// The text of a local failure (no reply of the service, a local cause), or none for any other.
std::optional<std::string> LocalApiFailureMessage(const ApiException& error);

// The report record of the failure within `operation` at `stage` (the record's own names).
DiagnosticError ApiFailureDiagnostic(const ApiException& error, std::string_view operation,
                                     std::string_view stage);

// The card of a location the service refused for lack of room (409 "server_full") or whose room
// it could not confirm (503 "capacity_unavailable"), or none.
std::optional<DeviceEnrollmentIssue> LocationCapacityIssue(const ApiException& error);

}  // namespace kivovpn::app
