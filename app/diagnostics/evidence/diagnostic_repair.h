// The clean-up repair of a diagnostic run as the report carries it: the check it repairs failed
// before, `after` says how it stands now. Qt-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/model/models.h"

namespace kivovpn::app {

class DiagnosticRepair {
 public:
  // Throws FormatError "Invalid structured diagnostic." for an unknown outcome, a duration out of
  // range, or a repair that passed while the check did not.
  DiagnosticRepair(std::string after, std::optional<std::string> code, int64_t duration_ms,
                   std::string result);

  const std::string& after() const { return after_; }
  const std::string& result() const { return result_; }
  const std::optional<std::string>& code() const { return code_; }
  int64_t duration_ms() const { return duration_ms_; }

  // id "cleanup", before "failed", after, result, code when set, duration_ms.
  Json ToJson() const;

 private:
  std::string after_;
  std::optional<std::string> code_;
  int64_t duration_ms_;
  std::string result_;
};

}  // namespace kivovpn::app
