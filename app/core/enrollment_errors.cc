// What an account-service refusal on the connection road leaves behind: the status `error`, the
// diagnostic record, and either a text of a local failure or an issue card, with the step the
// card asks for first (the session's expiry, the device list's reload, the location list's
// refresh after a capacity refusal).
#include <algorithm>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/local_failure_texts.h"
#include "app/runtime/detach.h"

namespace kivovpn::app {

QCoro::Task<> AppController::HandleDeviceEnrollmentError(ApiException error,
                                                         IdentityWasReset identity_was_reset,
                                                         VpnOperationId operation) {
  if (!machine_.Transition(operation, VpnStatus::kError)) co_return;
  const bool renewal = operation_name_ == "renew";
  last_diagnostic_error_ =
      ApiFailureDiagnostic(error, operation_name_, renewal ? "certificate_renewal" : "enrollment");
  message_.reset();

  if (std::optional<std::string> text = LocalApiFailureMessage(error)) {
    enrollment_issue_.reset();
    message_ = std::move(text);
    co_return;
  }

  if (std::optional<DeviceEnrollmentIssue> capacity = LocationCapacityIssue(error)) {
    enrollment_issue_ = capacity;
    // A renewal was refused at the device's own location; a connection at the one it asked for.
    // (The device list's entry for this computer stands in once the device list is kept.)
    std::optional<std::string> rejected;
    if (renewal) {
      if (last_device_location_) rejected = last_device_location_->id;
    } else if (const std::optional<Location>& location = LocationInForce()) {
      rejected = location->id;
    }
    RefreshAfterCapacityRejection(*capacity, std::move(rejected));
    co_return;
  }

  EnrollmentErrorDecision decision = DecideEnrollmentError(error, identity_was_reset);
  switch (decision.step) {
    case EnrollmentErrorStep::kExpireSession:
      co_await ExpireLocalSession();
      break;
    case EnrollmentErrorStep::kReloadDevices:
      co_await RefreshDevices();
      // A sign-out or a newer command while the list reloaded owns the card now.
      if (!machine_.Accepts(operation)) co_return;
      break;
    case EnrollmentErrorStep::kSubscriptionRequired:
      SetSubscriptionRequiredIssue();
      co_return;
    case EnrollmentErrorStep::kSetIssue:
      break;
  }
  enrollment_issue_ = std::move(decision.issue);
}

QCoro::Task<> AppController::HandleOpenVpnError(ApiException error, VpnOperationId operation,
                                                IdentityWasReset identity_was_reset) {
  if (!machine_.Transition(operation, VpnStatus::kError)) co_return;
  message_.reset();
  if (std::optional<DeviceEnrollmentIssue> issue = OpenVpnIssueForError(error)) {
    enrollment_issue_ = std::move(issue);
    co_return;
  }
  co_await HandleDeviceEnrollmentError(std::move(error), identity_was_reset, operation);
}

void AppController::RefreshAfterCapacityRejection(const DeviceEnrollmentIssue& issue,
                                                  std::optional<std::string> location_id) {
  if (issue.kind == DeviceEnrollmentIssueKind::kServerFull && location_id) {
    std::erase_if(locations_,
                  [&](const Location& location) { return location.id == *location_id; });
    if (selected_location_ && selected_location_->id == *location_id) {
      selected_location_.reset();
      selected_location_unavailable_ = true;
      unavailable_location_id_ = *location_id;
    }
    ReorderLocations();
  }
  Detach("locations", RefreshLocations(std::nullopt));
}

}  // namespace kivovpn::app
