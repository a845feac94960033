// The failure of an update step as the application records and shows it: a stable code with the
// stage that failed and the numbers the desktop client or the service gave. Thrown by the update
// wrappers and kept by the update controller. Qt-free.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/runtime/failure.h"
#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::app {

struct WindowsUpdateFailureFields {
  std::optional<int64_t> http_status = std::nullopt;  // kept when 100..599
  std::optional<std::string> stage = std::nullopt;
  std::optional<int64_t> windows_error = std::nullopt;  // kept when 1..4294967295
  std::optional<uint32_t> trust_status = std::nullopt;  // kept when not 0
  std::optional<std::string> tls_reason = std::nullopt;
};

// The update controller traces it field by field, so the generic failure trace, which would only
// see an unexpected failure, never gets one.
class WindowsUpdateFailure : public AppFailure {
 public:
  explicit WindowsUpdateFailure(std::string code, WindowsUpdateFailureFields fields = {});

  // From the error triple of the update channel: `details` read only when it is a map. "stage"
  // when it is one of the desktop client's update stages, else `fallback_stage` (none: no stage);
  // "http_status" and "windows_error" when integers in range; "trust_status" when a non-zero
  // integer in -2^31..2^32-1, as its unsigned 32 bits. Never a TLS reason.
  static WindowsUpdateFailure FromNative(std::string code, const codec::TypedValue& details,
                                         std::optional<std::string_view> fallback_stage);

  // Unchanged when it names a stage; else the same failure at `stage`.
  WindowsUpdateFailure WithStage(std::string_view stage) const;

  const std::string& code() const noexcept { return code_; }
  std::optional<int64_t> http_status() const noexcept { return fields_.http_status; }
  const std::optional<std::string>& stage() const noexcept { return fields_.stage; }
  std::optional<int64_t> windows_error() const noexcept { return fields_.windows_error; }
  std::optional<uint32_t> trust_status() const noexcept { return fields_.trust_status; }
  // The TLS reason only when it is one of the ten the trace knows.
  std::optional<std::string> TlsReason() const;

  // "WindowsUpdateFailure(code, stage: s, HTTP: n, Windows: n, TLS: r, trust: n)", each field
  // only when present.
  std::string ToString() const;

  friend bool operator==(const WindowsUpdateFailure& a, const WindowsUpdateFailure& b) {
    return a.code_ == b.code_ && a.fields_.http_status == b.fields_.http_status &&
           a.fields_.stage == b.fields_.stage &&
           a.fields_.windows_error == b.fields_.windows_error &&
           a.fields_.trust_status == b.fields_.trust_status && a.TlsReason() == b.TlsReason();
  }

 private:
  struct Checked {};
  WindowsUpdateFailure(Checked, std::string code, WindowsUpdateFailureFields fields);

  std::string code_;
  WindowsUpdateFailureFields fields_;
};

// The stages the desktop client's update steps report, and the TLS reasons of a failed handshake.
bool IsNativeUpdateStage(std::string_view stage);
bool IsUpdateTlsReason(std::string_view reason);
std::span<const std::string_view> NativeUpdateStages();
std::span<const std::string_view> UpdateTlsReasons();

}  // namespace kivovpn::app
