// One text style of the type scale as QML reads it: the font (family with its fallbacks, pixel
// size and letter spacing already scaled) and the line height to set beside it.
#pragma once

#include <QFont>
#include <QObject>

namespace kivovpn::app::ui {

class TextStyle : public QObject {
  Q_OBJECT
  Q_PROPERTY(QFont font READ font NOTIFY changed)
  Q_PROPERTY(double lineHeight READ lineHeight NOTIFY changed)

 public:
  using QObject::QObject;

  const QFont& font() const { return font_; }
  double lineHeight() const { return line_height_; }

  void Set(const QFont& font, double line_height);

 signals:
  void changed();

 private:
  QFont font_;
  double line_height_ = 1;
};

}  // namespace kivovpn::app::ui
