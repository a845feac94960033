// Finding a window's objects by object name, through both the object tree and the item tree (a
// popup's parts sit under the window's overlay, not under the popup's parent).
#pragma once

#include <QObject>
#include <QQuickWindow>
#include <QString>
#include <vector>

namespace kivovpn::app::testing {

// Every object so named, each once, in no particular order.
std::vector<QObject*> FindNamed(QQuickWindow& window, const QString& name);

}  // namespace kivovpn::app::testing
