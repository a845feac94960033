#include "app/ui/engine_look.h"

#include <QQmlEngine>
#include <QQuickStyle>
#include <utility>

#include "app/runtime/guarded_connect.h"
#include "app/ui/theme.h"
#include "app/ui/ui_environment.h"

namespace kivovpn::app::ui {
namespace {

// Each engine keeps its own theme and environment; the singletons are looked up there.
constexpr char kThemeProperty[] = "kivovpnUiTheme";
constexpr char kEnvironmentProperty[] = "kivovpnUiEnvironment";

QObject* EngineObject(QQmlEngine* engine, const char* property) {
  return engine ? engine->property(property).value<QObject*>() : nullptr;
}

}  // namespace

void ProvideLook(QQmlEngine& engine, Theme& theme, UiEnvironment& environment) {
  // Read when QtQuick.Controls is first imported, so it is set before any page loads.
  QQuickStyle::setStyle(QStringLiteral("Material"));
  // QML must not delete what the caller owns.
  QQmlEngine::setObjectOwnership(&theme, QQmlEngine::CppOwnership);
  QQmlEngine::setObjectOwnership(&environment, QQmlEngine::CppOwnership);
  for (auto [object, property] : {std::pair<QObject*, const char*>{&theme, kThemeProperty},
                                  {&environment, kEnvironmentProperty}}) {
    engine.setProperty(property, QVariant::fromValue(object));
    // An owner that goes first (a start that failed after the look was made) must not leave the
    // engine handing out a dead object to the next component that imports the look.
    ConnectGuarded(object, &QObject::destroyed, &engine, {.area = "ui"},
                   [&engine, property = property] { engine.setProperty(property, QVariant()); });
  }
}

Theme* EngineTheme(QQmlEngine* engine) {
  return qobject_cast<Theme*>(EngineObject(engine, kThemeProperty));
}

UiEnvironment* EngineEnvironment(QQmlEngine* engine) {
  return qobject_cast<UiEnvironment*>(EngineObject(engine, kEnvironmentProperty));
}

}  // namespace kivovpn::app::ui
