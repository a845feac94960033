#include "app/ui/root/app_root.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>
#include <exception>
#include <memory>

#include "app/core/app_controller.h"
#include "app/core/pass_on_areas.h"
#include "app/core/tray/tray_menu_model.h"
#include "app/runtime/detach.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

// Compiled into the module: nothing of the module is read from the program folder's assets.
constexpr char kRootItemUrl[] = "qrc:/qt-project.org/imports/KivoVpn/App/KivoVpnApp.qml";

ui::Theme::Mode ThemeModeFor(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::kDark:
      return ui::Theme::Mode::Dark;
    case ThemeMode::kSystem:
      return ui::Theme::Mode::System;
    case ThemeMode::kLight:
      break;
  }
  return ui::Theme::Mode::Light;
}

}  // namespace

AppRoot::AppRoot(QQmlEngine& engine, QQuickItem& parent_item, AppController& controller,
                 ui::AppLook& look, ChannelClient& channels, TimerService& timers, QObject* parent)
    : QObject(parent),
      engine_(engine),
      parent_item_(parent_item),
      controller_(controller),
      look_(look),
      exit_host_(controller, channels, timers, this),
      website_opener_(engine, channels, this) {
  setObjectName(QStringLiteral("appRootHost"));
  QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
  QQmlEngine::setObjectOwnership(&exit_host_, QQmlEngine::CppOwnership);
  connect(&controller_, &AppController::changed, this, &AppRoot::FollowController);
  // Pages are made a slice at a time between frames; the controller leaves the engine with us.
  if (engine_.incubationController() == nullptr) engine_.setIncubationController(&incubation_);
  FollowController();
}

AppRoot::~AppRoot() { delete item_.data(); }

void AppRoot::Lay() {
  if (item_) return;
  // A resource loads synchronously: the component is ready or failed on return.
  QQmlComponent component(&engine_, QUrl(QString::fromLatin1(kRootItemUrl)));
  if (!component.isReady()) {
    throw FormatError("The application's root did not load: " +
                      component.errorString().toStdString());
  }
  std::unique_ptr<QObject> object(component.beginCreate(engine_.rootContext()));
  auto* item = qobject_cast<QQuickItem*>(object.get());
  if (item == nullptr) throw TypeError("The application's root is not an item.");
  component.setInitialProperties(
      item,
      {{QStringLiteral("controller"), QVariant::fromValue(static_cast<QObject*>(&controller_))},
       {QStringLiteral("root"), QVariant::fromValue(static_cast<QObject*>(this))}});
  object.release();
  // Parented before its bindings complete, so "fill the parent" binds to the engine's root.
  item->setParent(&parent_item_);
  item->setParentItem(&parent_item_);
  item_ = item;
  component.completeCreate();
}

void AppRoot::RequestExit() {
  // Without the item there is no screen to ask on.
  if (!item_) return;
  Detach(kExitEntryArea, RequestAppExit(exit_host_, controller_));
}

QString AppRoot::statusText() const {
  return QString::fromUtf8(TrayStatusLabel(TrayMenuStateOf(controller_)));
}

// A slot of the controller's notification: nothing may escape into the event loop.
void AppRoot::FollowController() {
  try {
    look_.theme().setMode(ThemeModeFor(controller_.theme_mode()));
    look_.texts().SetLanguageChoice(controller_.language());
    emit changed();
  } catch (...) {
    DiagnosticLog::RecordFailure("root", std::current_exception(), "failed");
  }
}

}  // namespace kivovpn::app
