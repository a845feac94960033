// The diagnostic page's clock for the age of its checks: how long ago the controller's checks were
// measured, counted again every second on the controller's timer service while there are checks.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <optional>

#include "app/core/app_controller.h"
#include "app/runtime/timer_service.h"

namespace kivovpn::app::ui {

class DiagnosticMeasurementClock : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      kivovpn::app::AppController* controller READ controller WRITE setController NOTIFY changed)
  // Milliseconds since the checks were measured; undefined without checks.
  Q_PROPERTY(QVariant elapsedMs READ elapsedMs NOTIFY elapsedChanged)
  // The clock is running.
  Q_PROPERTY(bool ticking READ ticking NOTIFY changed)

 public:
  explicit DiagnosticMeasurementClock(QObject* parent = nullptr);
  ~DiagnosticMeasurementClock() override;

  AppController* controller() const { return controller_; }
  void setController(AppController* controller);
  QVariant elapsedMs() const;
  bool ticking() const { return ticker_.has_value(); }

 signals:
  void changed();
  void elapsedChanged();

 private:
  void Update();
  void Tick();
  void StopTicker();

  QPointer<AppController> controller_;
  QMetaObject::Connection following_;
  // The controller's, which outlives the page.
  TimerService* timers_ = nullptr;
  std::optional<TimerId> ticker_;
  std::optional<int64_t> elapsed_ms_;
};

}  // namespace kivovpn::app::ui
