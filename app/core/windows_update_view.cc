/*
 * Presents the update controller to QML by converting its records on every read and wrapping its
 * operations as tasks. No copy is kept here, so a property read shows the controller's state at
 * that moment.
 */
#include "app/core/windows_update_view.h"

#include "app/core/qml_operation.h"

namespace kivovpn::app {
namespace {

constexpr char kArea[] = "update";

// An absent record becomes an invalid QVariant, so QML can test for it without a separate flag.
template <typename Record>
QVariant Optional(const std::optional<Record>& record) {
  return record ? QVariant::fromValue(qml::ToQml(*record)) : QVariant();
}

}  // namespace

WindowsUpdateView::WindowsUpdateView(WindowsUpdateController& updates, QObject* parent)
    : QObject(parent), updates_(updates) {}

qml::WindowsUpdateStatus WindowsUpdateView::status() const { return qml::ToQml(updates_.status()); }
QVariant WindowsUpdateView::release() const { return Optional(updates_.release()); }
QVariant WindowsUpdateView::environment() const { return Optional(updates_.environment()); }
QVariant WindowsUpdateView::failure() const { return Optional(updates_.failure()); }

QCoro::QmlTask WindowsUpdateView::checkForUpdates() {
  return QmlOperation(*this, kArea, updates_.CheckForUpdates());
}

QCoro::QmlTask WindowsUpdateView::prepareUpdate() {
  return QmlOperation(*this, kArea, updates_.PrepareUpdate());
}

}  // namespace kivovpn::app
