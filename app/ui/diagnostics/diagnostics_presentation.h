// The diagnostic page's rules as QML calls them, the singleton DiagnosticsPresentation: a check's
// hint, badge, age and code line, and the panel's buttons for the controller's activity.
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
  Q_PROPERTY(bool diagnosticEnabled MEMBER diagnostic_enabled)
  Q_PROPERTY(bool repairShown MEMBER repair_shown)
  Q_PROPERTY(bool repairEnabled MEMBER repair_enabled)

 public:
  bool working = false;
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
  // Whole seconds, rounded up; the age as the check has it (a number).
  Q_INVOKABLE qint64 ageSeconds(const QVariant& ageMs) const;
  // The code of the error-code line; empty when the check has no such line.
  Q_INVOKABLE QString codeLine(const kivovpn::app::qml::DiagnosticCheckView& check) const;
  Q_INVOKABLE bool standsAlone(const QString& result) const;
  Q_INVOKABLE kivovpn::app::ui::DiagnosticPanelButtonsView panelButtons(
      bool userDiagnosticRunning, bool cleanupRepairRunning, bool completeDiagnosticCollecting,
      bool completeDiagnosticRunning, bool signingOut, bool canRepairCleanup) const;
};

}  // namespace kivovpn::app::ui
