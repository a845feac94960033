// One check of a diagnostic run as the report carries it. A check that the report's rules refuse
// cannot be built. Qt-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/model/models.h"

namespace kivovpn::app {

struct DiagnosticCheckDetails {
  // Folded into the known diagnostic codes when given.
  std::optional<std::string> code = std::nullopt;
  std::optional<int64_t> duration_ms = std::nullopt;
  std::optional<int64_t> age_ms = std::nullopt;
};

class DiagnosticCheck {
 public:
  // Throws FormatError "Invalid structured diagnostic." for an unknown id or result, or a time
  // out of range.
  DiagnosticCheck(std::string id, std::string result, DiagnosticCheckDetails details = {});

  // One item of a snapshot's checks, read as the snapshot reads it (so its code is mapped).
  static DiagnosticCheck FromMap(const Json& object);

  const std::string& id() const { return id_; }
  const std::string& result() const { return result_; }
  const std::optional<std::string>& code() const { return code_; }
  std::optional<int64_t> duration_ms() const { return duration_ms_; }
  std::optional<int64_t> age_ms() const { return age_ms_; }

  // id, result, then code, duration_ms and age_ms when set.
  Json ToJson() const;

 private:
  std::string id_;
  std::string result_;
  std::optional<std::string> code_;
  std::optional<int64_t> duration_ms_;
  std::optional<int64_t> age_ms_;
};

}  // namespace kivovpn::app
