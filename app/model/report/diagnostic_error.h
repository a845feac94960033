// The error record a diagnostic report carries for one failure: its report code, where it
// happened (domain, operation, stage) and the service's or the system's number behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivovpn::app {

struct DiagnosticErrorFields {
  // Any failure code: the record keeps its report form.
  std::optional<std::string_view> code;
  // Domain, operation, stage and native domain: the words a report's error record admits
  // (report_enumerations.h).
  std::string_view domain;     // "api", "tunnel", "protection", "client" …
  std::string_view operation;  // "connect", "disconnect", "probe", "restore", "update" …
  std::string_view stage;      // "tunnel_start", "guard_verify", "recovery", "startup" …
  std::optional<int64_t> http_status = std::nullopt;
  std::optional<std::string_view> native_domain = std::nullopt;  // "win32", "hresult" …
  std::optional<int64_t> native_code = std::nullopt;
};

class DiagnosticError {
 public:
  // Throws StateError for a domain, operation, stage or native domain outside its list, a native
  // domain without a code (or the reverse) and a native code outside -2147483648..4294967295:
  // every caller builds these from its own constants, so that is a programming error. An HTTP
  // status outside 100..599 is not a status: it is left out, as the trace leaves it out, since it
  // comes from the other end and a failure being recorded must not fail again.
  explicit DiagnosticError(const DiagnosticErrorFields& fields);

  const std::string& code() const noexcept { return code_; }
  const std::string& domain() const noexcept { return domain_; }
  const std::string& operation() const noexcept { return operation_; }
  const std::string& stage() const noexcept { return stage_; }
  std::optional<int64_t> http_status() const noexcept { return http_status_; }
  const std::optional<std::string>& native_domain() const noexcept { return native_domain_; }
  std::optional<int64_t> native_code() const noexcept { return native_code_; }

  // {"domain", "code", "operation", "stage", "http_status" when present,
  //  "native": {"domain", "code"} when present}.
  nlohmann::ordered_json ToJson() const;

  friend bool operator==(const DiagnosticError&, const DiagnosticError&) = default;

 private:
  std::string code_;
  std::string domain_;
  std::string operation_;
  std::string stage_;
  std::optional<int64_t> http_status_;
  std::optional<std::string> native_domain_;
  std::optional<int64_t> native_code_;
};

}  // namespace kivovpn::app
