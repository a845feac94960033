/*
 * Lets QML call the page's rules: Qt arguments become standard strings and optionals, and the
 * answers go back as QString, QVariant or a gadget. The object holds no data of its own, so a
 * result depends on the arguments alone. Calls that take a whole check go through FactsOf, which
 * keeps the text in a CheckStrings owned by the caller while the rules read views of it.
 */
#include "app/ui/diagnostics/diagnostics_presentation.h"

#include <optional>
#include <string>
#include <string_view>

#include "app/diagnostics/runs/diagnostic_views.h"
#include "app/ui/diagnostics/diagnostic_page_rules.h"

namespace kivovpn::app::ui {
namespace {

// The length is passed along because a view need not end with a null character. An empty view
// gives an empty text, which is how QML sees "none".
QString Text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The rules read views of these strings: they live as long as the call.
struct CheckStrings {
  std::string id;
  std::string label;
  std::string result;
  std::string code;
};

// The converted view dies when this returns, so the facts point into strings instead. The caller
// must keep strings alive and unchanged while it uses the facts.
DiagnosticCheckFacts FactsOf(const qml::DiagnosticCheckView& check, CheckStrings& strings) {
  const app::DiagnosticCheckView view = qml::FromQml(check);
  // A missing code is stored as empty text here, and the optional built below keeps the difference
  // between missing and empty.
  strings = {view.id, view.label, view.result, view.code.value_or(std::string())};
  return {.id = strings.id,
          .label = strings.label,
          .result = strings.result,
          .code = view.code ? std::optional<std::string_view>(strings.code) : std::nullopt,
          .has_http_status = view.http_status.has_value(),
          .has_known_tls_reason = view.TlsReason().has_value()};
}

}  // namespace

DiagnosticsPresentation::DiagnosticsPresentation(QObject* parent) : QObject(parent) {}

QString DiagnosticsPresentation::guidance(const qml::DiagnosticCheckView& check) const {
  CheckStrings strings;
  return Text(DiagnosticGuidance(FactsOf(check, strings)).value_or(std::string_view()));
}

QString DiagnosticsPresentation::badgeText(const QString& result) const {
  // The temporary string lives until the end of the full expression, and the badge's own texts are
  // literals, so nothing dangles.
  return Text(DiagnosticBadgeOf(result.toStdString()).text);
}

QString DiagnosticsPresentation::badgeIcon(const QString& result) const {
  return Text(DiagnosticBadgeOf(result.toStdString()).icon);
}

DiagnosticsPresentation::Tone DiagnosticsPresentation::badgeTone(const QString& result) const {
  switch (DiagnosticBadgeOf(result.toStdString()).tone) {
    case DiagnosticTone::kSuccess:
      return Tone::Success;
    case DiagnosticTone::kError:
      return Tone::Error;
    case DiagnosticTone::kSecondary:
      break;
  }
  return Tone::Secondary;
}

QVariant DiagnosticsPresentation::shownAgeSeconds(const QString& result, const QVariant& ageMs,
                                                  const QVariant& elapsedMs) const {
  // Undefined and null both mean that there is no age. Without this test toLongLong would turn
  // them into 0, and the tile would show an age.
  const std::optional<int64_t> age = ageMs.isValid() && !ageMs.isNull()
                                         ? std::optional<int64_t>(ageMs.toLongLong())
                                         : std::nullopt;
  // An undefined elapsed time converts to 0, which leaves the age as it was at the measurement.
  const std::optional<int64_t> seconds =
      DiagnosticShownAgeSeconds(result.toStdString(), age, elapsedMs.toLongLong());
  return seconds ? QVariant::fromValue(static_cast<qint64>(*seconds)) : QVariant();
}

QString DiagnosticsPresentation::documentText(const QString& localExport) const {
  return QString::fromStdString(DiagnosticDocumentText(localExport.toStdString()));
}

QString DiagnosticsPresentation::codeLine(const qml::DiagnosticCheckView& check) const {
  CheckStrings strings;
  return Text(DiagnosticCodeLine(FactsOf(check, strings)).value_or(std::string_view()));
}

bool DiagnosticsPresentation::standsAlone(const QString& result) const {
  return DiagnosticCheckStandsAlone(result.toStdString());
}

DiagnosticPanelButtonsView DiagnosticsPresentation::panelButtons(
    bool userDiagnosticRunning, bool cleanupRepairRunning, bool completeDiagnosticCollecting,
    bool completeDiagnosticRunning, bool signingOut, bool canRepairCleanup) const {
  const DiagnosticPanelButtons buttons =
      DiagnosticPanelButtonsOf({.user_diagnostic_running = userDiagnosticRunning,
                                .cleanup_repair_running = cleanupRepairRunning,
                                .complete_diagnostic_collecting = completeDiagnosticCollecting,
                                .complete_diagnostic_running = completeDiagnosticRunning,
                                .signing_out = signingOut,
                                .can_repair_cleanup = canRepairCleanup});
  // Filled by position, so the order must follow the fields of DiagnosticPanelButtonsView: all
  // five are bool, and a swap would still compile.
  return {buttons.working, buttons.outcome_shown, buttons.diagnostic_enabled, buttons.repair_shown,
          buttons.repair_enabled};
}

}  // namespace kivovpn::app::ui
