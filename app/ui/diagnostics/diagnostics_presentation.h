// The diagnostic page's rules as QML calls them, the singleton DiagnosticsPresentation: a check's
// hint, badge, age and code line, the panel's buttons for the controller's activity, and the
// complete diagnostic's document.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariant>

#include "app/core/qml_types.h"

namespace kivovpn::app::ui {

struct DiagnosticPanelButtonsView {
  Q_GADGET
  QML_VALUE_TYPE(diagnosticPanelButtons)
  Q_PROPERTY(bool working MEMBER working)
  Q_PROPERTY(bool outcomeShown MEMBER outcome_shown)
  Q_PROPERTY(bool diagnosticEnabled MEMBER diagnostic_enabled)
  Q_PROPERTY(bool repairShown MEMBER repair_shown)
  Q_PROPERTY(bool repairEnabled MEMBER repair_enabled)

 public:
  bool working = false;
  bool outcome_shown = false;
  bool diagnostic_enabled = false;
  bool repair_shown = false;
  bool repair_enabled = false;
};

class DiagnosticsPresentation : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  enum class Tone { Success, Error, Secondary };
  Q_ENUM(Tone)

  explicit DiagnosticsPresentation(QObject* parent = nullptr);

  // French source texts; empty for none.
  Q_INVOKABLE QString guidance(const kivovpn::app::qml::DiagnosticCheckView& check) const;
  Q_INVOKABLE QString badgeText(const QString& result) const;
  Q_INVOKABLE QString badgeIcon(const QString& result) const;
  Q_INVOKABLE kivovpn::app::ui::DiagnosticsPresentation::Tone badgeTone(
      const QString& result) const;
  // The age the tile of a check with this result shows, in whole seconds rounded up: the check's
  // age at its measurement plus the milliseconds since (numbers or undefined). Undefined when the
  // tile shows none.
  Q_INVOKABLE QVariant shownAgeSeconds(const QString& result, const QVariant& ageMs,
                                       const QVariant& elapsedMs) const;
  // The code of the error-code line; empty when the check has no such line.
  Q_INVOKABLE QString codeLine(const kivovpn::app::qml::DiagnosticCheckView& check) const;
  Q_INVOKABLE bool standsAlone(const QString& result) const;
  // The local export as the complete diagnostic's section shows it.
  Q_INVOKABLE QString documentText(const QString& localExport) const;
  Q_INVOKABLE kivovpn::app::ui::DiagnosticPanelButtonsView panelButtons(
      bool userDiagnosticRunning, bool cleanupRepairRunning, bool completeDiagnosticCollecting,
      bool completeDiagnosticRunning, bool signingOut, bool canRepairCleanup) const;
};

}  // namespace kivovpn::app::ui
