/*
 * Checks how an error reply becomes the card and the next step that the controller shows. Each
 * test calls one mapping function and hands the result to ExpectCard, which compares it with a row
 * of the shared tables, found through RowOf where only the kind is known. The cases pair statuses
 * with codes, because some outcomes follow the code alone and others need both.
 */
#include "app/core/enrollment_issues.h"

#include <gtest/gtest.h>

#include <string>

#include "app/core/tests/error_text_tables.h"

namespace kivovpn::app {
namespace {

using Kind = DeviceEnrollmentIssueKind;
using Step = EnrollmentErrorStep;

// Puts one status into both status_code and diagnostic_http_status, so the error stands for a
// reply of the service. The cases below expect another outcome from ApiException::Local with the
// same status and code.
ApiException Reply(int status, std::string code,
                   std::optional<int64_t> retry_after_seconds = std::nullopt) {
  return ApiException(ApiExceptionFields{.status_code = status,
                                         .error_code = std::move(code),
                                         .retry_after_seconds = retry_after_seconds,
                                         .diagnostic_http_status = status});
}

// EXPECT rather than ASSERT, so one run reports each field that differs. The row's message labels
// the failures, because the callers loop over many rows. Without a third argument the issue must
// carry no wait at all.
void ExpectCard(const DeviceEnrollmentIssue& issue, const testing::IssueCardRow& row,
                std::optional<int64_t> retry_after_seconds = std::nullopt) {
  EXPECT_EQ(issue.kind, row.kind) << row.message;
  EXPECT_EQ(issue.title, row.title) << row.message;
  EXPECT_EQ(issue.message, row.message);
  EXPECT_EQ(issue.retry_after_seconds, retry_after_seconds) << row.message;
}

// Returns a reference into the constexpr table, so it stays valid for the whole run. A kind
// without a row throws, which fails the test instead of comparing against a wrong card.
const testing::IssueCardRow& RowOf(Kind kind) {
  for (const auto& row : testing::kIssueCardRows) {
    if (row.kind == kind) return row;
  }
  throw std::logic_error("no row");
}

TEST(EnrollmentIssueCard, EveryKindHasItsCard) {
  for (const auto& row : testing::kIssueCardRows) ExpectCard(EnrollmentIssueCard(row.kind), row);
  // Checked apart from the loop, because this card shares kUnknown with the general one.
  ExpectCard(IdentityResetFailedIssue(), testing::kIdentityResetFailedCard);
}

TEST(RateLimitedIssue, NamesTheWaitWhenTheServiceGaveOne) {
  // The seconds are written as they come: 86400 is not turned into hours, and 1 keeps the plural,
  // so a single translation template fits every number.
  const struct {
    std::optional<int64_t> retry_after_seconds;
    std::string_view message;
  } kCases[] = {
      {30, "Réessayez dans 30 secondes."},
      {1, "Réessayez dans 1 secondes."},
      {86400, "Réessayez dans 86400 secondes."},
      {std::nullopt, "Réessayez dans quelques instants."},
  };
  for (const auto& c : kCases) {
    ExpectCard(RateLimitedIssue(c.retry_after_seconds),
               {Kind::kRateLimited, "Trop de tentatives", c.message}, c.retry_after_seconds);
  }
}

TEST(OpenVpnIssue, TitledOpenVpnUnavailableWithTheTablesOrTheCallersMessage) {
  for (const Kind kind : {Kind::kOpenVpnProfileExists, Kind::kOpenVpnProfileRevoked,
                          Kind::kOpenVpnOperationPending, Kind::kOpenVpnSignerUnavailable}) {
    ExpectCard(OpenVpnIssue(kind), RowOf(kind));
  }
  // A caller's message replaces only the table's message; the title stays the same.
  ExpectCard(
      OpenVpnIssue(Kind::kOpenVpnSignerUnavailable, "Le message de l’appelant."),
      {Kind::kOpenVpnSignerUnavailable, "OpenVPN indisponible", "Le message de l’appelant."});
}

TEST(OpenVpnIssueForError, ByCodeWhateverTheStatus) {
  const struct {
    ApiException error;
    std::optional<Kind> kind;
  } kCases[] = {
      {Reply(409, "openvpn_profile_exists"), Kind::kOpenVpnProfileExists},
      {Reply(200, "openvpn_profile_exists"), Kind::kOpenVpnProfileExists},
      {Reply(500, "openvpn_profile_exists"), Kind::kOpenVpnProfileExists},
      {Reply(410, "openvpn_profile_revoked"), Kind::kOpenVpnProfileRevoked},
      {Reply(409, "openvpn_operation_pending"), Kind::kOpenVpnOperationPending},
      {Reply(503, "openvpn_signer_unavailable"), Kind::kOpenVpnSignerUnavailable},
      {ApiException::Local(503, "openvpn_signer_unavailable"), Kind::kOpenVpnSignerUnavailable},
      // The enrollment handler's own.
      {Reply(409, "device_location_locked"), std::nullopt},
      {Reply(409, "device_limit"), std::nullopt},
      {Reply(401, "unauthorized"), std::nullopt},
  };
  for (const auto& c : kCases) {
    const std::optional<DeviceEnrollmentIssue> issue = OpenVpnIssueForError(c.error);
    // ASSERT, because the next line dereferences c.kind whenever an issue came back; a mismatch
    // ends the test here.
    ASSERT_EQ(issue.has_value(), c.kind.has_value()) << c.error.ToString();
    if (issue) ExpectCard(*issue, RowOf(*c.kind));
  }
}

TEST(DecideEnrollmentError, EveryCodeOfTheHandler) {
  // The table's rate limit row is the one without a wait, so the 30 second card needs its own row.
  const testing::IssueCardRow kRateLimited30 = {Kind::kRateLimited, "Trop de tentatives",
                                                "Réessayez dans 30 secondes."};
  // Status and code count together: 403 with subscription_required asks for a subscription, 402
  // with the same code is unknown. 401 expires the session with unauthorized, not with
  // invalid_credentials.
  const struct {
    ApiException error;
    // Changes the card for device_identity_revoked only; api_error with kYes still gives the
    // general unknown card.
    IdentityWasReset reset;
    Step step;
    testing::IssueCardRow card;
    std::optional<int64_t> retry_after_seconds = std::nullopt;
  } kCases[] = {
      {Reply(401, "unauthorized"), IdentityWasReset::kNo, Step::kExpireSession,
       RowOf(Kind::kSessionExpired)},
      {Reply(403, "subscription_required"), IdentityWasReset::kNo, Step::kSubscriptionRequired,
       RowOf(Kind::kSubscriptionRequired)},
      // Built on this computer: no reply of the service asked for a subscription.
      {ApiException::Local(403, "subscription_required"), IdentityWasReset::kNo, Step::kSetIssue,
       RowOf(Kind::kUnknown)},
      {Reply(402, "subscription_required"), IdentityWasReset::kNo, Step::kSetIssue,
       RowOf(Kind::kUnknown)},
      {Reply(403, "email_verification_required"), IdentityWasReset::kNo, Step::kSetIssue,
       RowOf(Kind::kEmailVerificationRequired)},
      {Reply(409, "device_limit"), IdentityWasReset::kNo, Step::kReloadDevices,
       RowOf(Kind::kDeviceLimit)},
      {Reply(409, "device_exists"), IdentityWasReset::kNo, Step::kSetIssue,
       RowOf(Kind::kDeviceExists)},
      {Reply(403, "device_identity_revoked"), IdentityWasReset::kNo, Step::kSetIssue,
       RowOf(Kind::kDeviceIdentityRevoked)},
      {Reply(403, "device_identity_revoked"), IdentityWasReset::kYes, Step::kSetIssue,
       testing::kIdentityResetFailedCard},
      {Reply(503, "node_unavailable"), IdentityWasReset::kNo, Step::kSetIssue,
       RowOf(Kind::kNodeUnavailable)},
      {Reply(429, "rate_limited", 30), IdentityWasReset::kNo, Step::kSetIssue, kRateLimited30, 30},
      {Reply(429, "rate_limited"), IdentityWasReset::kNo, Step::kSetIssue,
       RowOf(Kind::kRateLimited)},
      // A location lock whose release failed is no card of its own.
      {Reply(409, "device_location_locked"), IdentityWasReset::kNo, Step::kSetIssue,
       RowOf(Kind::kUnknown)},
      {Reply(500, "api_error"), IdentityWasReset::kYes, Step::kSetIssue, RowOf(Kind::kUnknown)},
      {Reply(401, "invalid_credentials"), IdentityWasReset::kNo, Step::kSetIssue,
       RowOf(Kind::kUnknown)},
  };
  for (const auto& c : kCases) {
    // Several cases expect the same unknown card, so the row's message alone would not tell which
    // error failed.
    SCOPED_TRACE(c.error.ToString());
    const EnrollmentErrorDecision decision = DecideEnrollmentError(c.error, c.reset);
    EXPECT_EQ(decision.step, c.step);
    ExpectCard(decision.issue, c.card, c.retry_after_seconds);
  }
}

}  // namespace
}  // namespace kivovpn::app
