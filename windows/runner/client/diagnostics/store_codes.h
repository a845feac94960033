// The codes the store's file operations and rules answer with: empty for success, else one word.
#pragma once

#include <string_view>

namespace kivovpn::client::diagnostics {

inline constexpr std::string_view kStoreSuccess = "";
inline constexpr std::string_view kStorageAccessDenied = "storage_access_denied";
inline constexpr std::string_view kStorageIoError = "storage_io_error";
inline constexpr std::string_view kStorageCorrupt = "storage_corrupt";
inline constexpr std::string_view kStorageDecryptionFailed = "storage_decryption_failed";
inline constexpr std::string_view kStorageEncryptionFailed = "storage_encryption_failed";
// EnqueueReport and MarkReportAttempt answer this before they purge, so the queue survives the
// refused call.
inline constexpr std::string_view kStorageClockInvalid = "storage_clock_invalid";
// Answered by BindStoreAccount when the store belongs to another account.
inline constexpr std::string_view kOperationCancelled = "operation_cancelled";
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kDiagnosticExpired = "diagnostic_expired";
// Also answered when a report has used up its automatic attempts, even with consent given.
inline constexpr std::string_view kDiagnosticConsentRequired = "diagnostic_consent_required";
inline constexpr std::string_view kDiagnosticConflict = "diagnostic_conflict";
inline constexpr std::string_view kDiagnosticQueueFull = "diagnostic_queue_full";
// Covers three limits: the account's retry-after, the attempts within the rate window and the
// total attempts of one report.
inline constexpr std::string_view kDiagnosticRateLimited = "diagnostic_rate_limited";
inline constexpr std::string_view kDiagnosticNotFound = "diagnostic_not_found";
// The report is paused, has a terminal code or has a next attempt time still ahead.
inline constexpr std::string_view kDiagnosticNotReady = "diagnostic_not_ready";

}  // namespace kivovpn::client::diagnostics
