// Checks of what a window shows, for the screenshots' runs: no text wider than its box or cut
// short (unless the item may be), no two texts or controls that are not nested overlapping, no
// text or control past the window's sides, every text plain; a right-to-left window's keyed items
// starting where the left-to-right window's end; the colour at a point of a grabbed window.
#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QQuickWindow>
#include <QString>
#include <string>
#include <vector>

namespace kivovpn::app::testing {

class LayoutAudit {
 public:
  // An item whose text may overflow or be cut short: named in `overflow_allowed`, or carrying a
  // true property `auditOverflowAllowed`.
  explicit LayoutAudit(std::vector<QString> overflow_allowed = {})
      : overflow_allowed_(std::move(overflow_allowed)) {}

  // One line per fault among the visible items; none when the window is clean. Items on a popup
  // are compared with the popup's items only.
  std::vector<std::string> Faults(QQuickWindow& window) const;

  // One line per keyed item whose start edge in `right_to_left` (its distance from the window's
  // right side) is not its start edge in `left_to_right` (from the left side), within a pixel.
  static std::vector<std::string> MirroringFaults(QQuickWindow& left_to_right,
                                                  QQuickWindow& right_to_left,
                                                  const std::vector<QString>& keys);

  // The colour at a point in window coordinates of `image`, a grab of that window.
  static QColor ColourAt(const QImage& image, QPointF point);

 private:
  bool OverflowAllowed(const QObject& item) const;

  std::vector<QString> overflow_allowed_;
};

}  // namespace kivovpn::app::testing
