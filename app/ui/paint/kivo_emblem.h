// The product's emblem as a Qt Quick item, 32 × 36 unless sized otherwise, in one colour.
#pragma once

#include <QColor>
#include <QQuickPaintedItem>

namespace kivovpn::app::ui {

class KivoEmblem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  explicit KivoEmblem(QQuickItem* parent = nullptr);

  QColor color() const { return color_; }
  // Repaints only when the colour changes.
  void setColor(const QColor& color);

  void paint(QPainter* painter) override;

 signals:
  void colorChanged();

 private:
  // The pages bind it to the theme's text or accent colour.
  QColor color_ = Qt::black;
};

}  // namespace kivovpn::app::ui
