/*
 * Holds the text scale, high contrast and reduced motion, and signals their changes. The
 * constructor takes the scale from the primary screen, and later DPI changes pass through
 * setTextScale. Each setter ignores an equal value, so a signal means a real change.
 */
#include "app/ui/ui_environment.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

#include "app/runtime/guarded_connect.h"

namespace kivovpn::app::ui {

UiEnvironment::UiEnvironment(QObject* parent) : QObject(parent) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  text_scale_ = TextScaleForDpi(screen->logicalDotsPerInch());
  ConnectGuarded(screen, &QScreen::logicalDotsPerInchChanged, this, {.area = "ui"},
                 [this](double dpi) { setTextScale(TextScaleForDpi(dpi)); });
}

double UiEnvironment::TextScaleForDpi(double logical_dpi) {
  // 144 DPI gives 1.5; 72 DPI would give 0.75 and is raised to 1.
  return std::max(1.0, logical_dpi / 96.0);
}

void UiEnvironment::setTextScale(double scale) {
  // A scale below 1 is never asked for: it would make text smaller than designed.
  scale = std::max(1.0, scale);
  if (scale == text_scale_) return;
  text_scale_ = scale;
  emit textScaleChanged();
}

void UiEnvironment::setHighContrast(bool on) {
  if (on == high_contrast_) return;
  high_contrast_ = on;
  emit highContrastChanged();
}

void UiEnvironment::setReducedMotion(bool on) {
  if (on == reduced_motion_) return;
  reduced_motion_ = on;
  emit reducedMotionChanged();
}

}  // namespace kivovpn::app::ui
