// The faint network drawing behind the connection status: two rings, four nodes wired to the
// centre and two small plus marks. The same in every connection state.
#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace kivovpn::app::ui {

// Draws into `box`; the nodes' dots take `accent` (the palette's accent yellow) at 78 %.
void PaintTunnelNetwork(QPainter& painter, const QRectF& box, const QColor& accent);

}  // namespace kivovpn::app::ui
