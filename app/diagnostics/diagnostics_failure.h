// The failure of the diagnostics road: a report that cannot be built, sent or stored, named by a
// stable code ("diagnostic_cancelled", "diagnostic_session_required", "diagnostic_too_large", ...).
#pragma once

#include <string>
#include <utility>

#include "app/runtime/failure.h"

namespace kivovpn::app {

class DiagnosticsFailure : public AppFailure {
 public:
  explicit DiagnosticsFailure(std::string code)
      : AppFailure(FailureKind::kDiagnostics, "Diagnostics failure: " + code + "."),
        code_(std::move(code)) {}

  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

inline constexpr char kDiagnosticCancelled[] = "diagnostic_cancelled";
inline constexpr char kDiagnosticSessionRequired[] = "diagnostic_session_required";

}  // namespace kivovpn::app
