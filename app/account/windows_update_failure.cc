/*
 * Builds failure objects whose numbers are filtered before the message text is made, so text and
 * fields agree. Direct construction, the channel path and the change of stage all end in the same
 * two chained constructors and therefore keep the same values. An unlisted TLS reason is handled
 * differently: construction leaves it in the stored fields, but the message, the accessor and the
 * comparison do not see it. Stage names are tested against their table only when they come from
 * channel details; a stage given by C++ code is taken as it is.
 */
#include "app/account/windows_update_failure.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kivovpn::app {
namespace {

// A stage read from channel details must match an entry exactly, or the fallback stage stays. The
// count is part of the type: a new name needs it raised, and a count above the number of names
// would leave empty entries that an empty stage would match.
constexpr std::array<std::string_view, 58> kNativeStages = {
    "update_check",
    "prepare_update",
    "install_update",
    "discard_update",
    "environment",
    "application_open",
    "application_architecture",
    "application_signature",
    "application_version",
    "target_version",
    "staging_create",
    "download_url",
    "download_session",
    "download_connect",
    "download_request",
    "download_options",
    "download_send",
    "download_receive",
    "download_headers",
    "download_http",
    "download_create_file",
    "download_read",
    "download_size",
    "download_write",
    "download_deadline",
    "download_empty",
    "download_flush",
    "package_open",
    "package_architecture",
    "package_hash",
    "package_signature",
    "package_publisher",
    "package_version",
    "token_create",
    "installation_security",
    "helper_open",
    "helper_architecture",
    "helper_signature",
    "helper_publisher",
    "install_launch",
    "install_wait",
    "install_exit",
    "prepare_exception",
    "install_exception",
    "portable_hash",
    "portable_archive",
    "portable_extract",
    "portable_bundle",
    "portable_manifest",
    "portable_target",
    "portable_helper_copy",
    "portable_helper_signature",
    "portable_launch",
    "portable_ready",
    "portable_wait",
    "portable_replace",
    "portable_rollback",
    "portable_restart",
};

constexpr std::array<std::string_view, 10> kTlsReasons = {
    "certificate_expired",
    "certificate_not_yet_valid",
    "certificate_hostname_mismatch",
    "certificate_issuer_missing",
    "certificate_self_signed",
    "certificate_revoked",
    "certificate_verify_failed",
    "protocol_rejected",
    "handshake_rejected",
    "peer_closed",
};

// Largest unsigned 32-bit value, used as the upper bound for both windows_error and trust_status.
constexpr int64_t kMaxWindowsError = 4294967295;
constexpr int64_t kMinTrustStatus = -2147483648LL;

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Values that do not fit are removed, not clamped: an http_status of 42 or a windows_error of 0
// becomes absent while the rest of the failure stays. An absent trust_status does not compare
// equal to 0u, so the last test leaves it alone.
WindowsUpdateFailureFields InRange(WindowsUpdateFailureFields fields) {
  if (fields.http_status && (*fields.http_status < 100 || *fields.http_status > 599)) {
    fields.http_status.reset();
  }
  if (fields.windows_error &&
      (*fields.windows_error < 1 || *fields.windows_error > kMaxWindowsError)) {
    fields.windows_error.reset();
  }
  if (fields.trust_status == 0u) fields.trust_status.reset();
  return fields;
}

std::optional<std::string> KnownTlsReason(const WindowsUpdateFailureFields& fields) {
  if (fields.tls_reason && Contains(kTlsReasons, *fields.tls_reason)) return fields.tls_reason;
  return std::nullopt;
}

// The TLS reason is a separate argument so that the filtered one is printed, not the raw field.
// Code "update_download_http_error" with stage "download_http" and status 404 gives
// "WindowsUpdateFailure(update_download_http_error, stage: download_http, HTTP: 404)".
std::string Describe(const std::string& code, const WindowsUpdateFailureFields& fields,
                     const std::optional<std::string>& tls_reason) {
  std::string text = "WindowsUpdateFailure(" + code;
  if (fields.stage) text += ", stage: " + *fields.stage;
  if (fields.http_status) text += ", HTTP: " + std::to_string(*fields.http_status);
  if (fields.windows_error) text += ", Windows: " + std::to_string(*fields.windows_error);
  if (tls_reason) text += ", TLS: " + *tls_reason;
  if (fields.trust_status) text += ", trust: " + std::to_string(*fields.trust_status);
  return text + ")";
}

}  // namespace

bool IsNativeUpdateStage(std::string_view stage) { return Contains(kNativeStages, stage); }
bool IsUpdateTlsReason(std::string_view reason) { return Contains(kTlsReasons, reason); }
// The span points into a table with static storage, so callers may keep it.
std::span<const std::string_view> NativeUpdateStages() { return kNativeStages; }
std::span<const std::string_view> UpdateTlsReasons() { return kTlsReasons; }

WindowsUpdateFailure::WindowsUpdateFailure(std::string code, WindowsUpdateFailureFields fields)
    : WindowsUpdateFailure(Checked{}, std::move(code), InRange(std::move(fields))) {}

// Expects fields that InRange has already filtered. The base class is initialised before the
// members, so Describe reads code and fields before they are moved from.
WindowsUpdateFailure::WindowsUpdateFailure(Checked, std::string code,
                                           WindowsUpdateFailureFields fields)
    : AppFailure(FailureKind::kUnexpected, Describe(code, fields, KnownTlsReason(fields))),
      code_(std::move(code)),
      fields_(std::move(fields)) {}

WindowsUpdateFailure WindowsUpdateFailure::FromNative(
    std::string code, const codec::TypedValue& details,
    std::optional<std::string_view> fallback_stage) {
  WindowsUpdateFailureFields fields;
  // Set first, so it holds when the details are not a map and when their stage is absent, not a
  // string or unlisted.
  if (fallback_stage) fields.stage = std::string(*fallback_stage);
  const codec::TypedValueMap* map = details.AsMap();
  if (map == nullptr) return WindowsUpdateFailure(std::move(code), std::move(fields));

  const codec::TypedValue* stage = codec::Find(*map, "stage");
  if (stage != nullptr && stage->IsString() && IsNativeUpdateStage(*stage->AsString())) {
    fields.stage = *stage->AsString();
  }
  // The range is not tested here because the constructor drops a number that does not fit.
  if (const codec::TypedValue* status = codec::Find(*map, "http_status")) {
    fields.http_status = status->AsInt64();
  }
  if (const codec::TypedValue* error = codec::Find(*map, "windows_error")) {
    fields.windows_error = error->AsInt64();
  }
  if (const codec::TypedValue* trust = codec::Find(*map, "trust_status")) {
    const std::optional<int64_t> value = trust->AsInt64();
    // The range must be tested before the cast, which would wrap 4294967297 to 1. Within it, -1
    // becomes 4294967295, and 0 passes here but is removed by the constructor.
    if (value && *value >= kMinTrustStatus && *value <= kMaxWindowsError) {
      // A negative status is the same 32 bits read as signed.
      fields.trust_status = static_cast<uint32_t>(*value);
    }
  }
  return WindowsUpdateFailure(std::move(code), std::move(fields));
}

// The stage named first wins, so an outer step can offer its own without hiding a more exact one.
// A new object is built because the message contains the stage.
WindowsUpdateFailure WindowsUpdateFailure::WithStage(std::string_view stage) const {
  if (fields_.stage) return *this;
  WindowsUpdateFailureFields fields = fields_;
  fields.stage = std::string(stage);
  fields.tls_reason = TlsReason();
  return WindowsUpdateFailure(code_, std::move(fields));
}

std::optional<std::string> WindowsUpdateFailure::TlsReason() const {
  return KnownTlsReason(fields_);
}

std::string WindowsUpdateFailure::ToString() const { return message(); }

}  // namespace kivovpn::app
