// The country flags of the location lists, drawn rather than loaded: 21 countries have their own
// drawing, every other code a grey box that shows the code itself.
#pragma once

#include <QRectF>
#include <QString>
#include <QStringView>

class QPainter;

namespace kivovpn::app::ui {

// The code as the flags read it: trimmed and upper-cased ("us " draws the drawn US flag).
QString FlagCode(QStringView code);

// Whether the code (read through FlagCode) is one of the countries with a drawing of its own.
bool HasDrawnFlag(QStringView code);

// Exactly two letters A to Z, as given (no trimming, no case change).
bool IsIsoCountryCode(QStringView code);

// Fills `box` with the flag of `code` (read through FlagCode); nothing outside `box` is touched.
void PaintFlag(QPainter& painter, const QRectF& box, QStringView code);

}  // namespace kivovpn::app::ui
