// One entry of a full report's timeline as the module writes it: the stage, what happened and,
// when known, the failure code and HTTP status. Its time is given when it is written out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app {

class DiagnosticEvent {
 public:
  // `code` is any failure code: the event keeps its report form. FormatError for a kind, stage or
  // HTTP status the report does not admit.
  DiagnosticEvent(std::optional<std::string_view> code, std::string_view kind,
                  std::string_view stage, std::optional<int64_t> http_status = std::nullopt);

  const std::optional<std::string>& code() const noexcept { return code_; }
  const std::string& kind() const noexcept { return kind_; }
  const std::string& stage() const noexcept { return stage_; }
  std::optional<int64_t> http_status() const noexcept { return http_status_; }

  // {"source":"controller", "stage", "event", "offset_ms", then "code" and "http_status" when
  // present}; `offset_ms` counts from the start of the report's time window.
  Json ToJson(int64_t offset_ms) const;

 private:
  std::optional<std::string> code_;
  std::string kind_;
  std::string stage_;
  std::optional<int64_t> http_status_;
};

}  // namespace kivovpn::app
