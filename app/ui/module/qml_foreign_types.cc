/*
 * Finds the objects behind QML's singletons Theme, Environment and Texts for the engine that asks,
 * and gives null where a lookup finds nothing.
 */
#include "app/ui/module/qml_foreign_types.h"

#include "app/ui/engine_look.h"

namespace kivovpn::app::ui {

Theme* ThemeForeign::create(QQmlEngine* engine, QJSEngine* script) {
  Theme* theme = EngineTheme(engine);
  if (theme && script) theme->UseScriptEngine(*script);
  return theme;
}

UiEnvironment* UiEnvironmentForeign::create(QQmlEngine* engine, QJSEngine*) {
  return EngineEnvironment(engine);
}

Texts* TextsForeign::create(QQmlEngine* engine, QJSEngine*) {
  Texts* own = engine ? engine->findChild<Texts*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
  // The texts are the engine's direct child and go with it, so QML must not claim them as well.
  if (own) QJSEngine::setObjectOwnership(own, QJSEngine::CppOwnership);
  return own;
}

}  // namespace kivovpn::app::ui
