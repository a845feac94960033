/*
 * Builds the theme and texts, hands the look to the engine, then keeps the theme's locale in step
 * with the texts through a signal.
 */
#include "app/ui/app_look.h"

#include <QDBusConnection>
#include <utility>

#include "app/runtime/guarded_connect.h"
#include "app/texts/app_language.h"
#include "app/texts/engine_texts.h"
#include "app/ui/engine_look.h"
#include "app/ui/module/app_qml_module.h"

namespace kivovpn::app::ui {

// Members initialise in declaration order, so scheme_ and environment_ must stay declared before
// theme_, which takes both.
AppLook::AppLook(QQmlEngine& engine, TextFailureSink on_failure, QObject* parent)
    : QObject(parent),
      scheme_(QDBusConnection::sessionBus()),
      theme_(scheme_, environment_),
      texts_(ProvideTexts(engine, std::move(on_failure))) {
  RegisterAppQmlModule();
  ProvideLook(engine, theme_, environment_);
  const auto follow_language = [this] { theme_.SetLocale(Locale(texts_->language())); };
  // The signal reports later changes, so the starting language is applied directly.
  follow_language();
  ConnectGuarded(texts_, &Texts::languageChanged, this, {.area = "ui"}, follow_language);
}

AppLook::~AppLook() = default;

}  // namespace kivovpn::app::ui
