// The issue cards the connection page shows after an enrollment or OpenVPN profile failure, and
// what an account-service error on that road asks the controller to do. Titles and messages are
// French source texts: the pages translate them when shown.
#pragma once

#include <cstdint>
#include <optional>

#include "app/account/api_exception.h"
#include "app/model/models.h"

namespace kivovpn::app {

// The card of a kind as the table gives it: `kUnknown` is the general failure and `kRateLimited`
// the one without a known wait.
DeviceEnrollmentIssue EnrollmentIssueCard(DeviceEnrollmentIssueKind kind);

// "Trop de tentatives", with the wait in its text and kept in the card when the service gave one.
DeviceEnrollmentIssue RateLimitedIssue(std::optional<int64_t> retry_after_seconds);

// The `kUnknown` card shown when the identity made to replace a revoked one was refused too.
DeviceEnrollmentIssue IdentityResetFailedIssue();

// A card titled "OpenVPN indisponible": with the table's message, or with the caller's own.
DeviceEnrollmentIssue OpenVpnIssue(DeviceEnrollmentIssueKind kind);
DeviceEnrollmentIssue OpenVpnIssue(DeviceEnrollmentIssueKind kind, std::string message);

// The OpenVPN card of an error of the OpenVPN profile's calls, whatever its status, or none when
// the error is one the enrollment handler decides.
std::optional<DeviceEnrollmentIssue> OpenVpnIssueForError(const ApiException& error);

// Whether the failed enrollment ran with an identity made just now to replace a revoked one.
enum class IdentityWasReset { kNo, kYes };

// What the enrollment handler does once the error is neither a local failure nor a capacity
// refusal: the controller runs the step, then sets the issue.
enum class EnrollmentErrorStep {
  kSetIssue,
  // The session is over: expire the local session first.
  kExpireSession,
  // Reload the device list and wait for it first, so the page lists what to remove.
  kReloadDevices,
  // Through the controller's subscription-required issue (the card is that one).
  kSubscriptionRequired,
};

struct EnrollmentErrorDecision {
  EnrollmentErrorStep step = EnrollmentErrorStep::kSetIssue;
  DeviceEnrollmentIssue issue;
};

EnrollmentErrorDecision DecideEnrollmentError(const ApiException& error,
                                              IdentityWasReset identity_was_reset);

}  // namespace kivovpn::app
