/*
 * Turns a caught exception into the fields of a trace line by rethrowing it and choosing a mapping
 * by its type and kind. The caller's fields go in first, with the code and kind preset to
 * unexpected; the mapping then overwrites what it knows better, and a channel error may also
 * replace the stage. Codes and stages that arrive as text inside a failure are copied only when a
 * fixed list holds them. The TLS classifier works on texts alone, so it can also be called without
 * a failure.
 */
#include "app/runtime/failure_trace.h"

#include <array>
#include <system_error>

#include "app/runtime/diagnostic_codes.h"
#include "app/runtime/failure.h"
#include "windows/runner/common/diagnostic_words/filtering_stage_words.h"
#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/core/errno_mapping.h"

namespace kivovpn::app {
namespace {

// An exact, case-sensitive match. A list's declared size must equal its number of entries: a
// larger one would leave empty views at the end, and those would match an absent stage.
template <size_t N>
bool IsOneOf(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::string_view item : list) {
    if (item == value) return true;
  }
  return false;
}

// Codes of a channel error that are traced as they are although no code list holds them.
constexpr std::array<std::string_view, 4> kPassedChannelCodes = {
    "operation_cancelled", "permission_denied", "runtime_owned_by_another_user",
    "maintenance_in_progress"};

constexpr std::array<std::string_view, 9> kSecureStoreStages = {
    "secure_store_impersonation", "secure_store_path",    "secure_store_protect",
    "secure_store_directory",     "secure_store_create",  "secure_store_write",
    "secure_store_flush",         "secure_store_replace", "secure_store_delete"};

constexpr std::array<std::string_view, 4> kBrokerCodes = {
    "broker_unavailable", "broker_write_failed", "broker_response_timeout",
    "installation_required"};

constexpr std::array<std::string_view, 3> kBrokerStages = {"broker_connection", "broker_write",
                                                           "broker_response"};

// Expects the caller's stage and attempt to be in the fields already, because the storage_error
// branch decides by them what it may replace.
void MapChannelError(const ChannelError& error, TraceFields& fields) {
  const std::string& code = error.code();
  // "permission_denied" passes unchanged, while a code in no list becomes
  // "native_operation_failed". The stage checks below still compare the code as received.
  fields.code = IsOneOf(kPassedChannelCodes, code) || IsKnownFailureCode(code)
                    ? code
                    : std::string("native_operation_failed");
  fields.error_kind = "native_bridge";
  const codec::TypedValueMap* details = error.details().AsMap();
  // Details that are not a map end the mapping here, leaving the caller's stage and attempt as
  // they were.
  if (details == nullptr) return;
  if (const codec::TypedValue* win32 = codec::Find(*details, "win32_error")) {
    if (const std::optional<int64_t> value = win32->AsInt64()) fields.windows_error = *value;
  }
  // Stays empty when the stage is missing or not a string. Otherwise it views text inside the
  // error's details, so each branch copies it into the fields, which outlive the error.
  std::string_view stage;
  if (const codec::TypedValue* value = codec::Find(*details, "stage")) {
    if (const std::string* text = value->AsString()) stage = *text;
  }
  // A stage from the native side reaches the line only where its list names it.
  if (code == "openvpn_connection_failed" && stage == "openvpn_native_exception") {
    fields.stage = std::string(stage);
  } else if (code == "network_protection_failed" && IsOneOf(filtering::kStageNames, stage)) {
    fields.stage = std::string(stage);
  } else if (code == "storage_failure" && IsRuntimeStorageStage(stage)) {
    fields.stage = std::string(stage);
  } else if (code == "storage_error") {
    // The caller's stage wins here unless it is absent or the general "device_binding_storage".
    // With "secure_store_write" in the details, a caller's "initialize" stays, but
    // "device_binding_storage" becomes "secure_store_write". The other branches replace the
    // caller's stage outright.
    if ((!fields.stage || *fields.stage == "device_binding_storage") &&
        IsOneOf(kSecureStoreStages, stage)) {
      fields.stage = std::string(stage);
    }
    if (const codec::TypedValue* attempts = codec::Find(*details, "attempts")) {
      const std::optional<int64_t> value = attempts->AsInt64();
      // A caller's attempt of 2 stays 2 even when the details say 3; the reported number only
      // fills a gap.
      if (value && !fields.attempt) fields.attempt = *value;
    }
  } else if (IsOneOf(kBrokerCodes, code) && IsOneOf(kBrokerStages, stage)) {
    fields.stage = std::string(stage);
  }
}

void MapAppFailure(const AppFailure& failure, TraceFields& fields) {
  switch (failure.kind()) {
    case FailureKind::kApi:
    case FailureKind::kBrowserAuth: {
      fields.error_kind = "structured";
      const auto* structured = dynamic_cast<const StructuredFailure*>(&failure);
      const bool known =
          structured != nullptr && IsKnownFailureCode(structured->diagnostic_failure_code());
      fields.code = known ? structured->diagnostic_failure_code() : "unexpected_error";
      // The numbers are kept even when the code was unknown and has become "unexpected_error".
      if (structured != nullptr) {
        fields.windows_error = structured->diagnostic_windows_error();
        fields.http_status = structured->diagnostic_http_status();
      }
      return;
    }
    case FailureKind::kTls: {
      fields.code = "tls_handshake_failed";
      fields.error_kind = "tls";
      const auto* transport = dynamic_cast<const TransportFailure*>(&failure);
      // The number goes to the TLS field, not to windows_error as for a socket failure.
      if (transport != nullptr) fields.tls_error = transport->os_error();
      // Both arms of the conditional become one temporary string, which lives until the call
      // returns, so the view passed in stays valid.
      fields.reason = TlsFailureReasonOf(failure.message(),
                                         transport != nullptr ? transport->os_error_message() : "");
      return;
    }
    case FailureKind::kSocket: {
      fields.code = "network_error";
      fields.error_kind = "socket";
      if (const auto* transport = dynamic_cast<const TransportFailure*>(&failure)) {
        fields.windows_error = transport->os_error();
      }
      return;
    }
    case FailureKind::kTimeout:
      fields.code = "request_timeout";
      fields.error_kind = "timeout";
      return;
    // Shares its code with socket failures, so only the error kind tells the two apart; an OS
    // error in the failure is not copied.
    case FailureKind::kHttpTransport:
      fields.code = "network_error";
      fields.error_kind = "http_transport";
      return;
    case FailureKind::kMissingChannelHandler:
      fields.code = "native_bridge_unavailable";
      fields.error_kind = "native_bridge";
      return;
    case FailureKind::kChannelError:
      if (const auto* channel = dynamic_cast<const ChannelError*>(&failure)) {
        MapChannelError(*channel, fields);
        return;
      }
      // A failure of this kind that is not a ChannelError has no triple to read and is traced as
      // unexpected.
      break;
    case FailureKind::kFormat:
    case FailureKind::kType:
      fields.code = "invalid_response";
      fields.error_kind = "format";
      return;
    case FailureKind::kStorage: {
      fields.code = "storage_io_error";
      fields.error_kind = "storage";
      if (const auto* storage = dynamic_cast<const StorageFailure*>(&failure)) {
        if (storage->os_error()) fields.windows_error = *storage->os_error();
      }
      return;
    }
    case FailureKind::kState:
    case FailureKind::kDiagnostics:
    case FailureKind::kUnexpected:
      break;
  }
  fields.code = "unexpected_error";
  fields.error_kind = "unexpected";
}

void MapSystemError(const std::system_error& error, TraceFields& fields) {
  fields.code = "storage_io_error";
  fields.error_kind = "storage";
  const std::error_category& category = error.code().category();
  // An errno from the C library is traced as the Win32 code the platform layer reports for it.
  if (category == std::generic_category() || category == std::system_category()) {
    fields.windows_error = platform::Win32FromErrno(error.code().value());
  }
}

}  // namespace

TraceFields FailureTraceFieldsOf(std::exception_ptr failure, const FailureTraceFields& caller) {
  TraceFields fields;
  fields.stage = caller.stage;
  fields.duration_ms = caller.duration_ms;
  fields.request_id = caller.request_id;
  fields.connection_id = caller.connection_id;
  fields.attempt = caller.attempt;
  fields.family = caller.family;
  // These presets are the final answer for a null failure and for an exception that neither typed
  // handler below catches.
  fields.code = "unexpected_error";
  fields.error_kind = "unexpected";
  // Must come before the rethrow, since rethrowing a null exception pointer is undefined.
  if (!failure) return fields;
  try {
    std::rethrow_exception(failure);
  } catch (const AppFailure& app_failure) {
    MapAppFailure(app_failure, fields);
  } catch (const std::system_error& error) {  // a file-system error is one too
    MapSystemError(error, fields);
  } catch (...) {
  }
  return fields;
}

std::optional<std::string> TlsFailureReasonOf(std::string_view message,
                                              std::string_view os_error_message) {
  // Upper-casing makes the search ignore ASCII case, so every needle below has to be written in
  // capitals. The space keeps the last word of one text from fusing with the first of the other.
  std::string text = platform::UpperAscii(message);
  text += ' ';
  text += platform::UpperAscii(os_error_message);
  const auto has = [&text](std::string_view needle) {
    return text.find(needle) != std::string::npos;
  };
  // The detailed causes count only beside this marker: "certificate_verify_failed: certificate has
  // expired" gives "certificate_expired", while "certificate has expired" alone gives none. The
  // first match wins, and a verification failure with no known detail keeps the general reason.
  if (has("CERTIFICATE_VERIFY_FAILED")) {
    if (has("CERTIFICATE HAS EXPIRED")) return "certificate_expired";
    if (has("CERTIFICATE IS NOT YET VALID")) return "certificate_not_yet_valid";
    if (has("HOSTNAME MISMATCH") || has("IP ADDRESS MISMATCH")) {
      return "certificate_hostname_mismatch";
    }
    if (has("UNABLE TO GET LOCAL ISSUER CERTIFICATE") || has("UNABLE TO GET ISSUER CERTIFICATE") ||
        has("UNABLE TO VERIFY THE FIRST CERTIFICATE")) {
      return "certificate_issuer_missing";
    }
    if (has("SELF-SIGNED CERTIFICATE") || has("SELF SIGNED CERTIFICATE")) {
      return "certificate_self_signed";
    }
    if (has("CERTIFICATE REVOKED")) return "certificate_revoked";
    return "certificate_verify_failed";
  }
  if (has("WRONG_VERSION_NUMBER") || has("UNSUPPORTED_PROTOCOL") || has("ALERT_PROTOCOL_VERSION")) {
    return "protocol_rejected";
  }
  if (has("HANDSHAKE_FAILURE")) return "handshake_rejected";
  if (has("CONNECTION TERMINATED DURING HANDSHAKE")) return "peer_closed";
  return std::nullopt;
}

// The arrays have static storage, so the spans stay valid for the whole run, and they show the
// same entries the mapping checks against.
std::span<const std::string_view> SecureStoreStages() { return kSecureStoreStages; }
std::span<const std::string_view> BrokerStages() { return kBrokerStages; }

}  // namespace kivovpn::app
