#include "app/ui/app_look.h"

#include <QDBusConnection>
#include <utility>

#include "app/runtime/guarded_connect.h"
#include "app/texts/app_language.h"
#include "app/texts/register_text_types.h"
#include "app/ui/paint/painted_item_types.h"
#include "app/ui/ui_types.h"

namespace kivovpn::app::ui {

AppLook::AppLook(QQmlEngine& engine, TextFailureSink on_failure, QObject* parent)
    : QObject(parent),
      scheme_(QDBusConnection::sessionBus()),
      theme_(scheme_, environment_),
      texts_(RegisterTextTypes(engine, std::move(on_failure))) {
  RegisterUiTypes(engine, theme_, environment_);
  RegisterPaintedItems();
  const auto follow_language = [this] { theme_.SetLocale(Locale(texts_->language())); };
  follow_language();
  ConnectGuarded(texts_, &Texts::languageChanged, this, {.area = "ui"}, follow_language);
}

AppLook::~AppLook() = default;

}  // namespace kivovpn::app::ui
