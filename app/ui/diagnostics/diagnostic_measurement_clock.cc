/*
 * Turns the age of the controller's checks into a property that moves once a second. Setting a
 * controller connects its diagnosticsChanged signal to Update, which starts or cancels one
 * periodic ticker depending on whether an age exists. Update and the ticker both go through Tick,
 * which reads the age again and signals only a changed value.
 */
#include "app/ui/diagnostics/diagnostic_measurement_clock.h"

#include <chrono>

#include "app/diagnostics/runs/app_diagnostics.h"

namespace kivovpn::app::ui {
namespace {

constexpr std::chrono::seconds kTickPeriod{1};

}  // namespace

DiagnosticMeasurementClock::DiagnosticMeasurementClock(QObject* parent) : QObject(parent) {}

// The ticker's callback captures this, so it has to be cancelled before the object goes.
DiagnosticMeasurementClock::~DiagnosticMeasurementClock() { StopTicker(); }

void DiagnosticMeasurementClock::setController(AppController* controller) {
  if (controller_ == controller) return;
  QObject::disconnect(following_);
  // The ticker id belongs to the old controller's timer service, so it is cancelled before timers_
  // is replaced.
  StopTicker();
  controller_ = controller;
  timers_ = controller_ ? &controller_->timer_service() : nullptr;
  if (controller_) {
    following_ = connect(controller_, &AppController::diagnosticsChanged, this,
                         &DiagnosticMeasurementClock::Update);
  }
  Update();
  emit changed();
}

QVariant DiagnosticMeasurementClock::elapsedMs() const {
  return elapsed_ms_ ? QVariant::fromValue(static_cast<qint64>(*elapsed_ms_)) : QVariant();
}

void DiagnosticMeasurementClock::Update() {
  const bool measured = controller_ && controller_->app_diagnostics().ChecksElapsedMs().has_value();
  const bool was_ticking = ticker_.has_value();
  // The clock runs only while there are checks whose age counts.
  if (measured && timers_ && !ticker_) {
    ticker_ = timers_->Periodic(kTickPeriod, [this] { Tick(); });
  } else if (!measured) {
    StopTicker();
  }
  if (was_ticking != ticker_.has_value()) emit changed();
  Tick();
}

void DiagnosticMeasurementClock::Tick() {
  const std::optional<int64_t> elapsed =
      controller_ ? controller_->app_diagnostics().ChecksElapsedMs() : std::nullopt;
  if (elapsed == elapsed_ms_) return;
  elapsed_ms_ = elapsed;
  emit elapsedChanged();
}

void DiagnosticMeasurementClock::StopTicker() {
  if (ticker_ && timers_) timers_->Cancel(*ticker_);
  ticker_.reset();
}

}  // namespace kivovpn::app::ui
