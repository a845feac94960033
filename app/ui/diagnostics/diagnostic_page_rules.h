// What the diagnostic page shows for the controller's diagnostics: the hint under a check, the
// result's badge, the age of a measurement, the code line, which checks get a tile of their own,
// which buttons are enabled and when the last run's outcome shows. Texts are French source texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivovpn::app::ui {

// One check as the page's rules read it.
struct DiagnosticCheckFacts {
  std::string_view id = {};
  std::string_view label = {};  // the French source text
  std::string_view result = {};
  std::optional<std::string_view> code = {};
  bool has_http_status = false;
  bool has_known_tls_reason = false;
};

// The hint under a failed or unknown check (any result but passed and skipped reads as unknown);
// none otherwise.
std::optional<std::string_view> DiagnosticGuidance(const DiagnosticCheckFacts& check);

enum class DiagnosticTone { kSuccess, kError, kSecondary };
struct DiagnosticBadge {
  std::string_view icon;  // the icon font's name
  DiagnosticTone tone = DiagnosticTone::kSecondary;
  std::string_view text;
  bool operator==(const DiagnosticBadge&) const = default;
};
DiagnosticBadge DiagnosticBadgeOf(std::string_view result);

// The age of a measurement in whole seconds, rounded up.
int64_t DiagnosticAgeSeconds(int64_t age_ms);

// The age a check's tile shows now: its age when it was measured plus the time since, in whole
// seconds rounded up. None for a check that did not run (skipped) or has no age.
std::optional<int64_t> DiagnosticShownAgeSeconds(std::string_view result,
                                                 std::optional<int64_t> age_ms, int64_t elapsed_ms);

// The code of a failed or unknown check's code line ("unknown_error" when it has none); none for
// the other results, which have no such line.
std::optional<std::string_view> DiagnosticCodeLine(const DiagnosticCheckFacts& check);

// A check shown in a tile of its own rather than in the passed or skipped group.
bool DiagnosticCheckStandsAlone(std::string_view result);

// The activity the panel reads from the controller.
struct DiagnosticActivity {
  bool user_diagnostic_running = false;
  bool cleanup_repair_running = false;
  bool complete_diagnostic_collecting = false;
  bool complete_diagnostic_running = false;
  bool signing_out = false;
  bool can_repair_cleanup = false;
};
struct DiagnosticPanelButtons {
  // Some diagnostic work runs, the complete diagnostic's delivery included: the button's label is
  // the running one and the progress bar shows.
  bool working = false;
  // The last run's notice and its document: only once nothing runs, so a finished part of a
  // complete diagnostic never reads as its end.
  bool outcome_shown = false;
  bool diagnostic_enabled = false;
  bool repair_shown = false;
  bool repair_enabled = false;
  bool operator==(const DiagnosticPanelButtons&) const = default;
};
DiagnosticPanelButtons DiagnosticPanelButtonsOf(const DiagnosticActivity& activity);

}  // namespace kivovpn::app::ui
