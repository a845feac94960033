/*
 * Checks how a caught failure becomes the fields of a trace line. A failure is wrapped in an
 * exception_ptr, mapped by FailureTraceFieldsOf together with the caller's own fields, and
 * formatted; the tests compare the resulting text, so they fix the order of the fields as well as
 * their values. The tables cover the code and error kind per failure type, the merging of stage
 * and attempt from a native error reply, and the classification of TLS messages.
 */
#include "app/runtime/failure_trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/runtime/failure.h"
#include "app/runtime/trace_line.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;

// The elements a failure adds to "<time> area=a event=e".
std::string ElementsOf(std::exception_ptr failure, const FailureTraceFields& caller = {}) {
  // Time zero with the area "a" and the event "e" gives a prefix of known length, which is cut off
  // to leave the failure's own fields. The prefix ends in a space, so at least one field has to
  // follow it.
  const std::string line = FormatTraceLine(0, "a", "e", FailureTraceFieldsOf(failure, caller));
  return line.substr(std::string_view("1970-01-01T00:00:00.000Z area=a event=e ").size());
}

// Keeps the static type T, so the mapping sees the exact class thrown. It also takes types that
// are no exceptions, such as the int 42 in the table.
template <typename T>
std::exception_ptr Failure(T failure) {
  return std::make_exception_ptr(std::move(failure));
}

// Messages such as "m" never appear in the expected text: a line carries codes, numbers and kinds,
// while free text from the failure stays out of it.
TEST(FailureTrace, MapsEachKindOfFailureToItsCode) {
  struct Case {
    std::string_view name;
    std::exception_ptr failure;
    std::string elements;
  };
  // Unknown codes are replaced and not copied: an API failure falls back to unexpected_error, a
  // channel error to native_operation_failed. "operation_cancelled" is passed through for a
  // channel error although IsKnownFailureCode refuses it. A win32_error detail counts only as a
  // number, so the string "5" adds no windows_error. POSIX-style errors are translated:
  // no_such_file_or_directory and EACCES come out as the Windows numbers for file not found and
  // access denied.
  const Case kCases[] = {
      {"api, known code",
       Failure(StructuredFailure(FailureKind::kApi, "m", "device_limit", 5, 403)),
       "code=device_limit windows_error=5 http_status=403 error_kind=structured"},
      {"api, code of the further sets",
       Failure(StructuredFailure(FailureKind::kApi, "m", "device_location_locked")),
       "code=device_location_locked error_kind=structured"},
      {"api, unknown code",
       Failure(StructuredFailure(FailureKind::kApi, "m", "made_up_code", std::nullopt, 500)),
       "code=unexpected_error http_status=500 error_kind=structured"},
      {"browser sign-in",
       Failure(StructuredFailure(FailureKind::kBrowserAuth, "m", "browser_auth_timeout")),
       "code=browser_auth_timeout error_kind=structured"},
      {"tls",
       Failure(TransportFailure(FailureKind::kTls,
                                "SSL routines::certificate_verify_failed: certificate has expired",
                                -1, "")),
       "code=tls_handshake_failed tls_error=-1 error_kind=tls reason=certificate_expired"},
      {"tls, no known cause", Failure(TransportFailure(FailureKind::kTls, "other")),
       "code=tls_handshake_failed error_kind=tls"},
      {"socket", Failure(TransportFailure(FailureKind::kSocket, "refused", 1225)),
       "code=network_error windows_error=1225 error_kind=socket"},
      {"timeout", Failure(TransportFailure(FailureKind::kTimeout, "late")),
       "code=request_timeout error_kind=timeout"},
      {"http transport", Failure(TransportFailure(FailureKind::kHttpTransport, "bad framing")),
       "code=network_error error_kind=http_transport"},
      {"missing handler", Failure(MissingChannelHandler("kivovpn/vpn", "connect")),
       "code=native_bridge_unavailable error_kind=native_bridge"},
      {"channel error, known code",
       Failure(ChannelError("permission_denied", "m",
                            TypedValue(TypedValueMap{{"win32_error", int64_t{5}}}))),
       "code=permission_denied windows_error=5 error_kind=native_bridge"},
      {"channel error, passed code", Failure(ChannelError("operation_cancelled", "m")),
       "code=operation_cancelled error_kind=native_bridge"},
      {"channel error, unknown code",
       Failure(ChannelError("invalid_reply", "m", TypedValue(TypedValueMap{{"win32_error", "5"}}))),
       "code=native_operation_failed error_kind=native_bridge"},
      {"format", Failure(FormatError("m")), "code=invalid_response error_kind=format"},
      {"type", Failure(TypeError("m")), "code=invalid_response error_kind=format"},
      {"storage", Failure(StorageFailure("m", 32)),
       "code=storage_io_error windows_error=32 error_kind=storage"},
      {"file-system error",
       Failure(std::filesystem::filesystem_error(
           "m", std::make_error_code(std::errc::no_such_file_or_directory))),
       "code=storage_io_error windows_error=" + std::to_string(platform::kErrorFileNotFound) +
           " error_kind=storage"},
      {"bare OS error", Failure(std::system_error(EACCES, std::system_category())),
       "code=storage_io_error windows_error=" + std::to_string(platform::kErrorAccessDenied) +
           " error_kind=storage"},
      {"state", Failure(StateError("m")), "code=unexpected_error error_kind=unexpected"},
      {"anything else", Failure(std::runtime_error("m")),
       "code=unexpected_error error_kind=unexpected"},
      {"not even an exception", Failure(42), "code=unexpected_error error_kind=unexpected"},
      {"no failure", nullptr, "code=unexpected_error error_kind=unexpected"},
  };
  // A null exception_ptr is a row too: it must map to the unexpected kind, since rethrowing a null
  // pointer would be undefined.
  for (const Case& c : kCases) EXPECT_EQ(ElementsOf(c.failure), c.elements) << c.name;
}

// The caller's fields sit between the failure's own: code comes first, then the stage, timing,
// ids, attempt and family, and error_kind closes the line. The failure brings no stage or attempt
// here, so the caller's values stand as given.
TEST(FailureTrace, KeepsTheCallersFieldsBesideTheFailure) {
  EXPECT_EQ(ElementsOf(Failure(TransportFailure(FailureKind::kTimeout, "late")),
                       {.stage = "tls_handshake",
                        .duration_ms = 30000,
                        .request_id = 7,
                        .connection_id = 2,
                        .attempt = 3,
                        .family = "ipv6"}),
            "code=request_timeout stage=tls_handshake duration_ms=30000 request_id=7 "
            "connection_id=2 attempt=3 family=ipv6 error_kind=timeout");
}

// Which stage of the native side's details reaches the line, and where the attempt comes from.
TEST(FailureTrace, TakesTheStageOfAnErrorReplyOnlyWhereItsListNamesIt) {
  struct Case {
    std::string_view code;
    // Sent by the native side; it reaches the line only if it belongs to the list for this code.
    std::string_view stage;           // details["stage"]
    // When empty, the key is left out of the details altogether.
    std::optional<int64_t> attempts;  // details["attempts"]
    // What the caller knew itself. Its stage is the fallback when the reply's stage is not
    // accepted.
    FailureTraceFields caller;
    std::string elements;
  };
  // Lists differ by code: wfp_engine_open is refused for openvpn_connection_failed, and
  // secure_store_write is refused for storage_failure but taken for storage_error. An accepted
  // stage can replace the caller's: wfp_transaction_commit displaces "connect", while wfp_unknown
  // leaves "connect" in place. For storage_error the caller's stage matters: secure_store_flush
  // displaces "device_binding_storage", but secure_store_write does not displace "connect", and
  // there the caller's attempt 2 also wins over the reply's 3.
  const Case kCases[] = {
      {"openvpn_connection_failed",
       "openvpn_native_exception",
       {},
       {},
       "code=openvpn_connection_failed stage=openvpn_native_exception error_kind=native_bridge"},
      {"openvpn_connection_failed",
       "wfp_engine_open",
       {},
       {},
       "code=openvpn_connection_failed error_kind=native_bridge"},
      {"network_protection_failed",
       "wfp_transaction_commit",
       {},
       {.stage = "connect"},
       "code=network_protection_failed stage=wfp_transaction_commit error_kind=native_bridge"},
      {"network_protection_failed",
       "wfp_unknown",
       {},
       {.stage = "connect"},
       "code=network_protection_failed stage=connect error_kind=native_bridge"},
      {"storage_failure",
       "wg_storage_runtime_acl",
       {},
       {},
       "code=storage_failure stage=wg_storage_runtime_acl error_kind=native_bridge"},
      {"storage_failure",
       "secure_store_write",
       {},
       {},
       "code=storage_failure error_kind=native_bridge"},
      // The example of the trace's own edge list.
      {"storage_error",
       "secure_store_write",
       3,
       {},
       "code=storage_error stage=secure_store_write attempt=3 error_kind=native_bridge"},
      {"storage_error",
       "secure_store_flush",
       {},
       {.stage = "device_binding_storage"},
       "code=storage_error stage=secure_store_flush error_kind=native_bridge"},
      {"storage_error",
       "secure_store_write",
       3,
       {.stage = "connect", .attempt = 2},
       "code=storage_error stage=connect attempt=2 error_kind=native_bridge"},
      {"storage_error",
       "wg_storage_runtime_acl",
       40,
       {},
       "code=storage_error error_kind=native_bridge"},  // 40 attempts are out of range
      {"broker_write_failed",
       "broker_write",
       {},
       {},
       "code=broker_write_failed stage=broker_write error_kind=native_bridge"},
      {"installation_required",
       "broker_connection",
       {},
       {},
       "code=installation_required stage=broker_connection error_kind=native_bridge"},
      {"broker_busy", "broker_write", {}, {}, "code=broker_busy error_kind=native_bridge"},
      {"not_a_code",
       "broker_write",
       {},
       {},
       "code=native_operation_failed error_kind=native_bridge"},
  };
  // The last row shows that an unknown code loses its stage as well: broker_write is accepted
  // under broker_write_failed but has no list under "not_a_code".
  for (const Case& c : kCases) {
    TypedValueMap details = {{"stage", std::string(c.stage)}};
    // Sent as a 32-bit integer, whereas the win32_error details in the table above are 64-bit.
    if (c.attempts) details.emplace("attempts", static_cast<int32_t>(*c.attempts));
    EXPECT_EQ(
        ElementsOf(Failure(ChannelError(std::string(c.code), "m", TypedValue(details))), c.caller),
        c.elements)
        << c.code << " " << c.stage;
  }
}

// Both texts count and case does not: the marker CERTIFICATE_VERIFY_FAILED may stand in the
// message while the cause stands in the OS message, or both may share one text.
TEST(FailureTrace, ClassifiesTlsFailuresByTheirTextsInUpperCase) {
  struct Case {
    std::string_view message;
    std::string_view os_message;
    // Empty when nothing matches; the trace line then has no reason field.
    std::optional<std::string> reason;
  };
  // Order decides where several patterns match. A named verification failure is settled first, so
  // WRONG_VERSION_NUMBER beside it does not turn the result into protocol_rejected, and expiry is
  // tested before a hostname mismatch. A verification failure without a known cause still yields
  // the general certificate_verify_failed. Without the marker, a certificate text such as
  // "certificate expired" gives no reason at all.
  const Case kCases[] = {
      {"certificate_verify_failed", "unable to get local issuer certificate",
       "certificate_issuer_missing"},
      {"CERTIFICATE_VERIFY_FAILED (certificate has expired)", "", "certificate_expired"},
      {"CERTIFICATE_VERIFY_FAILED", "certificate is not yet valid", "certificate_not_yet_valid"},
      {"CERTIFICATE_VERIFY_FAILED: Hostname mismatch", "", "certificate_hostname_mismatch"},
      {"CERTIFICATE_VERIFY_FAILED: IP address mismatch", "", "certificate_hostname_mismatch"},
      {"CERTIFICATE_VERIFY_FAILED", "unable to get issuer certificate",
       "certificate_issuer_missing"},
      {"CERTIFICATE_VERIFY_FAILED", "unable to verify the first certificate",
       "certificate_issuer_missing"},
      {"CERTIFICATE_VERIFY_FAILED", "self-signed certificate in certificate chain",
       "certificate_self_signed"},
      {"CERTIFICATE_VERIFY_FAILED", "self signed certificate", "certificate_self_signed"},
      {"CERTIFICATE_VERIFY_FAILED", "certificate revoked", "certificate_revoked"},
      {"CERTIFICATE_VERIFY_FAILED", "", "certificate_verify_failed"},
      // The first test that holds decides.
      {"CERTIFICATE_VERIFY_FAILED certificate has expired", "hostname mismatch",
       "certificate_expired"},
      {"CERTIFICATE_VERIFY_FAILED WRONG_VERSION_NUMBER", "", "certificate_verify_failed"},
      {"ssl3_get_record:wrong_version_number", "", "protocol_rejected"},
      {"UNSUPPORTED_PROTOCOL", "", "protocol_rejected"},
      {"tlsv1 alert_protocol_version", "", "protocol_rejected"},
      {"sslv3 alert handshake_failure", "", "handshake_rejected"},
      {"", "Connection terminated during handshake", "peer_closed"},
      // The two texts are joined by a space, not run together.
      {"CONNECTION TERMINATED", "DURING HANDSHAKE", "peer_closed"},
      {"CONNECTION TERMINATED DURING", "", std::nullopt},
      {"certificate expired", "", std::nullopt},  // no verification failure named
      {"", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(TlsFailureReasonOf(c.message, c.os_message), c.reason)
        << c.message << " | " << c.os_message;
  }
}

}  // namespace
}  // namespace kivovpn::app
