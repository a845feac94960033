/*
 * Audits a window's layout in two stages: a walk of the item tree lists the visible items with
 * their scene boxes and the parts left after clipping, then the checks run over that list, first
 * item by item and then pair by pair. Faults are gathered as text lines, so one run reports them
 * all. The mirroring check works apart from this, finding items by object name in two windows.
 */
#include "app/ui/testing/layout_audit.h"

#include <QQuickItem>
#include <algorithm>
#include <cmath>
#include <optional>

#include "app/ui/testing/item_search.h"

namespace kivovpn::app::testing {
namespace {

// Layout rounds to half pixels at most.
constexpr double kSlack = 0.5;

// Matching by class name also catches types derived from these, such as a QML component built on
// Text.
bool IsText(const QQuickItem& item) {
  return item.inherits("QQuickText") || item.inherits("QQuickTextEdit") ||
         item.inherits("QQuickTextInput");
}
bool IsControl(const QQuickItem& item) { return item.inherits("QQuickControl"); }

// What one visible item looks like to the audit.
struct Seen {
  QQuickItem* item;
  QRectF box;         // in the scene
  QRectF shown;       // the part its clipping ancestors let through
  QQuickItem* layer;  // the popup it sits on, null for the window's own content
};

// Rounded to whole pixels for the message only; the checks use the exact values.
std::string Rect(const QRectF& r) {
  const auto n = [](double v) { return std::to_string(std::lround(v)); };
  return "(" + n(r.x()) + "," + n(r.y()) + " " + n(r.width()) + "x" + n(r.height()) + ")";
}

// Opacity, clip and layer are passed by value, so what one item changes reaches its descendants
// but not its siblings. Opacity multiplies down the tree: an item at 1 under a parent at 0 is
// skipped with its whole subtree.
void Walk(QQuickItem& item, double opacity, QRectF clip, QQuickItem* layer,
          std::vector<Seen>& seen) {
  opacity *= item.opacity();
  if (!item.isVisible() || opacity <= 0) return;
  const QRectF box = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
  // A direct child of the overlay starts a layer that its descendants inherit.
  if (item.parentItem() && item.parentItem()->inherits("QQuickOverlay")) layer = &item;
  seen.push_back({&item, box, box.intersected(clip), layer});
  // Narrowed only after the item is recorded: its own clip cuts its children, not itself.
  if (item.clip()) clip = clip.intersected(box);
  for (QQuickItem* child : item.childItems()) Walk(*child, opacity, clip, layer, seen);
}

bool Nested(const QQuickItem& a, const QQuickItem& b) {
  return a.isAncestorOf(&b) || b.isAncestorOf(&a);
}

}  // namespace

// Excuses an item from the cut-short and width checks only; overlaps and the window's sides still
// count for it.
bool LayoutAudit::OverflowAllowed(const QObject& item) const {
  return item.property("auditOverflowAllowed").toBool() ||
         std::find(overflow_allowed_.begin(), overflow_allowed_.end(), item.objectName()) !=
             overflow_allowed_.end();
}

std::vector<std::string> LayoutAudit::Faults(QQuickWindow& window) const {
  std::vector<Seen> seen;
  const QRectF sides(0, 0, window.width(), window.height());
  // Far larger than any window: only clipping ancestors narrow it.
  const QRectF unclipped(-1e6, -1e6, 2e6, 2e6);
  Walk(*window.contentItem(), 1, unclipped, nullptr, seen);

  std::vector<std::string> faults;
  std::vector<const Seen*> boxes;
  for (const Seen& s : seen) {
    const QQuickItem& item = *s.item;
    // Checked for empty texts too, since text may arrive later. Text defaults to AutoText, so it
    // passes only when set to PlainText; TextInput has no format to set.
    if (IsText(item) && item.property("textFormat").toInt() != Qt::PlainText &&
        !item.inherits("QQuickTextInput")) {
      faults.push_back("not plain text: " + DescribeItem(item));
    }
    const bool has_text = IsText(item) && !item.property("text").toString().isEmpty();
    if (has_text && item.inherits("QQuickText") && !OverflowAllowed(item)) {
      const double content = item.property("contentWidth").toDouble();
      // Asked before the width, because a text that was elided can fit its box and still be cut
      // short.
      if (item.property("truncated").toBool()) {
        faults.push_back("cut short: " + DescribeItem(item));
      } else if (content > item.width() + kSlack) {
        faults.push_back("wider than its box: " + DescribeItem(item) + " " +
                         std::to_string(std::lround(content)) + " in " +
                         std::to_string(std::lround(item.width())));
      }
    }
    // Items clipped away entirely, or to a sliver of half a pixel, take no part in the side and
    // overlap checks.
    if ((has_text || IsControl(item)) && s.shown.width() > kSlack && s.shown.height() > kSlack) {
      boxes.push_back(&s);
      // Tests the part shown, not the box: a row scrolled out of a clipping view is no fault.
      if (!sides.adjusted(-kSlack, -kSlack, kSlack, kSlack).contains(s.shown)) {
        faults.push_back("past the window's side: " + DescribeItem(item) + " " + Rect(s.shown));
      }
    }
  }
  for (size_t i = 0; i < boxes.size(); ++i) {
    for (size_t j = i + 1; j < boxes.size(); ++j) {
      const Seen& a = *boxes[i];
      const Seen& b = *boxes[j];
      // A control and the label inside it overlap by design, and a popup covers the content below
      // it.
      if (a.layer != b.layer || Nested(*a.item, *b.item)) continue;
      const QRectF overlap = a.shown.intersected(b.shown);
      // Both directions must exceed the slack: boxes ending at 100 and starting at 99.7 share 0.3
      // and pass.
      if (overlap.width() > kSlack && overlap.height() > kSlack) {
        faults.push_back("overlapping: " + DescribeItem(*a.item) + " " + Rect(a.shown) + " and " +
                         DescribeItem(*b.item) + " " + Rect(b.shown));
      }
    }
  }
  return faults;
}

std::vector<std::string> LayoutAudit::MirroringFaults(QQuickWindow& left_to_right,
                                                      QQuickWindow& right_to_left,
                                                      const std::vector<QString>& keys) {
  std::vector<std::string> faults;
  // Start edges are compared as distances from opposite sides, which only match up in windows of
  // equal width.
  if (left_to_right.width() != right_to_left.width()) {
    faults.push_back("the windows differ in width");
    return faults;
  }
  const auto box = [](QQuickWindow& window, const QString& key) -> std::optional<QRectF> {
    const std::vector<QObject*> found = FindNamed(window, key);
    // A name found twice counts as missing, as nothing tells which of the items to compare.
    auto* item = found.size() == 1 ? qobject_cast<QQuickItem*>(found.front()) : nullptr;
    if (item == nullptr || !item->isVisible()) return std::nullopt;
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  };
  for (const QString& key : keys) {
    const std::optional<QRectF> left = box(left_to_right, key);
    const std::optional<QRectF> right = box(right_to_left, key);
    if (!left || !right) {
      faults.push_back("\"" + key.toStdString() + "\" is not one visible item in both windows");
      continue;
    }
    const double start = left->left();
    // In windows 400 wide, an item starting at 16 left to right must have its right edge at 384
    // here: 400 - 384 = 16.
    const double mirrored = right_to_left.width() - right->right();
    if (std::abs(start - mirrored) > 1) {
      faults.push_back("\"" + key.toStdString() + "\" starts at " +
                       std::to_string(std::lround(start)) + " left to right but at " +
                       std::to_string(std::lround(mirrored)) + " right to left");
    }
  }
  return faults;
}

QColor LayoutAudit::ColourAt(const QImage& image, QPointF point) {
  // A grab has more pixels than the window has units on a scaled screen: at ratio 2, point (10,
  // 20) reads pixel (20, 40).
  const QPointF pixel = point * image.devicePixelRatio();
  return image.pixelColor(pixel.toPoint());
}

}  // namespace kivovpn::app::testing
