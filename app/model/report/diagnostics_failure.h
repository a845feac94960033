// The failure of the diagnostics road: a report that cannot be built, sent or stored, named by a
// stable code ("diagnostic_cancelled", "diagnostic_session_required", "diagnostic_too_large", ...),
// with the service's HTTP status and the system's error behind a refused delivery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/runtime/failure.h"

namespace kivovpn::app {

class DiagnosticsFailure : public AppFailure {
 public:
  explicit DiagnosticsFailure(std::string code, std::optional<int64_t> http_status = std::nullopt,
                              std::optional<int64_t> windows_error = std::nullopt)
      : AppFailure(FailureKind::kDiagnostics, "Diagnostics failure: " + code + "."),
        code_(std::move(code)),
        http_status_(http_status),
        windows_error_(windows_error) {}

  const std::string& code() const noexcept { return code_; }
  std::optional<int64_t> http_status() const noexcept { return http_status_; }
  std::optional<int64_t> windows_error() const noexcept { return windows_error_; }
  // "DiagnosticsFailure(<code>)", the form the panels show.
  std::string ToString() const { return "DiagnosticsFailure(" + code_ + ")"; }

  friend bool operator==(const DiagnosticsFailure& a, const DiagnosticsFailure& b) {
    return a.code_ == b.code_ && a.http_status_ == b.http_status_ &&
           a.windows_error_ == b.windows_error_;
  }

 private:
  std::string code_;
  std::optional<int64_t> http_status_;
  std::optional<int64_t> windows_error_;
};

inline constexpr char kDiagnosticCancelled[] = "diagnostic_cancelled";
inline constexpr char kDiagnosticSessionRequired[] = "diagnostic_session_required";

}  // namespace kivovpn::app
