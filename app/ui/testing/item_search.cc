/*
 * Searches a window depth first from its content item, through QObject children and visual child
 * items alike, and words an item for a message.
 */
#include "app/ui/testing/item_search.h"

#include <QQuickItem>
#include <set>

namespace kivovpn::app::testing {
namespace {

void CollectNamed(QObject& object, const QString& name, std::set<QObject*>& seen,
                  std::vector<QObject*>& found) {
  // An item is often both a QObject child and a visual child of the same parent; the set keeps it
  // from being listed twice.
  if (!seen.insert(&object).second) return;
  if (object.objectName() == name) found.push_back(&object);
  for (QObject* child : object.children()) CollectNamed(*child, name, seen, found);
  if (auto* item = qobject_cast<QQuickItem*>(&object)) {
    for (QQuickItem* child : item->childItems()) CollectNamed(*child, name, seen, found);
  }
}

}  // namespace

std::vector<QObject*> FindNamed(QQuickWindow& window, const QString& name) {
  std::set<QObject*> seen;
  std::vector<QObject*> found;
  CollectNamed(*window.contentItem(), name, seen, found);
  return found;
}

std::string DescribeItem(const QQuickItem& item) {
  std::string text = item.metaObject()->className();
  if (!item.objectName().isEmpty()) {
    text += " \"" + item.objectName().toStdString() + "\"";
  } else if (const QString shown = item.property("text").toString(); !shown.isEmpty()) {
    // Only an item without an object name shows its text, at most 40 characters of it.
    text += " «" + shown.left(40).toStdString() + "»";
  }
  return text;
}

}  // namespace kivovpn::app::testing
