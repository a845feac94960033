// The update panel's words for what the update controller reports: the sentence for a failure
// code, the name of the step a failure happened at, and the failure's technical lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivovpn::app::ui {

// The French source text for a failure code; codes nobody named get the general one.
std::string_view UpdateErrorText(std::string_view code);

// The French source text naming the group of a known stage; none for any other stage.
std::optional<std::string_view> UpdateStageText(std::string_view stage);

// What a failure holds, as the update controller keeps it.
struct UpdateFailureFacts {
  std::string code = {};
  std::string stage = {};
  std::optional<int64_t> http_status = {};
  std::optional<int64_t> windows_error = {};
  // Read as its low 32 bits, so a signed status shows as the unsigned value it stands for.
  std::optional<int64_t> trust_status = {};
  std::string tls_reason = {};
};

// A source text in the language shown.
using TextLookup = std::function<std::string(std::string_view source)>;

// The failure's lines that apply, joined with line feeds: code, stage, HTTP status, TLS reason,
// Windows error, trust status.
std::string UpdateDiagnostics(const UpdateFailureFacts& failure, const TextLookup& tr);

}  // namespace kivovpn::app::ui
