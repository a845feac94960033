/*
 * Gives QML the brand's web addresses as strings. Provide leaves a pointer to the view in a
 * property of the engine, and create reads it back when QML asks for the object, so Provide must
 * have run by then.
 */
#include "app/ui/module/brand_config_view.h"

#include <utility>

#include "app/runtime/guarded_connect.h"

namespace kivovpn::app::ui {
namespace {

constexpr char kBrandProperty[] = "kivovpnBrandConfig";

}  // namespace

BrandConfigView::BrandConfigView(BrandConfig brand, QObject* parent)
    : QObject(parent), brand_(std::move(brand)) {}

BrandConfigView* BrandConfigView::create(QQmlEngine* engine, QJSEngine*) {
  // A property that was not set, or has been cleared, ends in null here as well.
  return engine ? qobject_cast<BrandConfigView*>(engine->property(kBrandProperty).value<QObject*>())
                : nullptr;
}

void BrandConfigView::Provide(QQmlEngine& engine, BrandConfigView& view) {
  // Keeps the engine from deleting an object that belongs to C++.
  QQmlEngine::setObjectOwnership(&view, QQmlEngine::CppOwnership);
  engine.setProperty(kBrandProperty, QVariant::fromValue<QObject*>(&view));
  // Clears the property with the view, so create cannot return a dangling pointer.
  ConnectGuarded(&view, &QObject::destroyed, &engine, {.area = "ui"},
                 [&engine] { engine.setProperty(kBrandProperty, QVariant()); });
}

QString BrandConfigView::portalDashboard() const {
  return QString::fromStdString(brand_.portal_dashboard());
}
QString BrandConfigView::portalRegister() const {
  return QString::fromStdString(brand_.portal_register());
}
QString BrandConfigView::portalVerifyEmail() const {
  return QString::fromStdString(brand_.portal_verify_email());
}
QString BrandConfigView::website(const QString& language_code) const {
  return QString::fromStdString(brand_.Website(language_code.toStdString()));
}
QString BrandConfigView::support(const QString& language_code) const {
  return QString::fromStdString(brand_.Support(language_code.toStdString()));
}

}  // namespace kivovpn::app::ui
