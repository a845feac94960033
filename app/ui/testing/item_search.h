// Finding a window's objects by object name, through both the object tree and the item tree (a
// popup's parts sit under the window's overlay, not under the popup's parent), and naming an item
// in a test's message.
#pragma once

#include <QObject>
#include <QQuickWindow>
#include <QString>
#include <string>
#include <vector>

class QQuickItem;

namespace kivovpn::app::testing {

// Every object so named, each once, in no particular order.
std::vector<QObject*> FindNamed(QQuickWindow& window, const QString& name);

// Its class, and its object name or else the start of its text.
std::string DescribeItem(const QQuickItem& item);

}  // namespace kivovpn::app::testing
