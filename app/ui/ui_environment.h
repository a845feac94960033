// What the desktop asks of the look besides its colour scheme: the text scale (the desktop's
// text scaling reaches us as the screen's logical DPI), high contrast and reduced motion. Each is
// settable, so tests fix them.
#pragma once

#include <QObject>

namespace kivovpn::app::ui {

class UiEnvironment final : public QObject {
  Q_OBJECT
  Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY textScaleChanged)
  Q_PROPERTY(bool highContrast READ highContrast WRITE setHighContrast NOTIFY highContrastChanged)
  Q_PROPERTY(
      bool reducedMotion READ reducedMotion WRITE setReducedMotion NOTIFY reducedMotionChanged)

 public:
  // Takes the text scale from the primary screen (1 without one) and follows its changes.
  explicit UiEnvironment(QObject* parent = nullptr);

  // max(1, logical DPI / 96).
  static double TextScaleForDpi(double logical_dpi);

  double textScale() const { return text_scale_; }
  bool highContrast() const { return high_contrast_; }
  bool reducedMotion() const { return reduced_motion_; }

  void setTextScale(double scale);
  void setHighContrast(bool on);
  void setReducedMotion(bool on);

 signals:
  void textScaleChanged();
  void highContrastChanged();
  void reducedMotionChanged();

 private:
  double text_scale_ = 1;
  // Neither has a desktop setting we can read here.
  bool high_contrast_ = false;
  bool reduced_motion_ = false;
};

}  // namespace kivovpn::app::ui
