// The product's emblem: one filled shape in a single colour, scaled to fit the box it is given.
#pragma once

#include <QColor>
#include <QRectF>

class QPainter;
class QPainterPath;

namespace kivovpn::app::ui {

// The emblem's outline in design units: it spans exactly (13, 5)–(87, 96) of a 100-unit square.
// Built on first use and shared.
const QPainterPath& EmblemPath();

// Fills the emblem in `colour`, as large as fits inside `box` less 2 on every side, centred.
// A box 4 or less wide or high draws nothing.
void PaintEmblem(QPainter& painter, const QRectF& box, const QColor& colour);

}  // namespace kivovpn::app::ui
