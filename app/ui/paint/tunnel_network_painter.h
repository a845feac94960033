// The network drawing behind the connection status as a Qt Quick item.
#pragma once

#include <QColor>
#include <QQuickPaintedItem>

namespace kivovpn::app::ui {

class TunnelNetworkPainter : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QColor accent READ accent WRITE setAccent NOTIFY accentChanged)

 public:
  explicit TunnelNetworkPainter(QQuickItem* parent = nullptr);

  QColor accent() const { return accent_; }
  // Repaints only when the colour changes: the drawing is the same in every connection state.
  void setAccent(const QColor& accent);

  void paint(QPainter* painter) override;

 signals:
  void accentChanged();

 private:
  // The palette's accent, the same in both looks.
  QColor accent_ = QColor::fromRgba(0xFFF4C95D);
};

}  // namespace kivovpn::app::ui
