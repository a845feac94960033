// The flag of a location as a Qt Quick item: paints PaintFlag over its whole size.
#pragma once

#include <QQuickPaintedItem>
#include <QString>

namespace kivovpn::app::ui {

class CountryFlagPainter : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
  // Of the code as drawn: two letters A to Z, and one of the countries with a drawing.
  Q_PROPERTY(bool isoCode READ isoCode NOTIFY codeChanged)
  Q_PROPERTY(bool drawn READ drawn NOTIFY codeChanged)

 public:
  explicit CountryFlagPainter(QQuickItem* parent = nullptr);

  // Trimmed and upper-cased, as drawn.
  const QString& code() const { return code_; }
  // Repaints only when the code read through FlagCode changes.
  void setCode(const QString& code);
  bool isoCode() const;
  bool drawn() const;

  void paint(QPainter* painter) override;

 signals:
  void codeChanged();

 private:
  QString code_;
};

}  // namespace kivovpn::app::ui
