#include "app/ui/ui_types.h"

#include <QQmlEngine>
#include <QQuickStyle>
#include <QUrl>
#include <mutex>
#include <utility>

#include "app/runtime/guarded_connect.h"
#include "app/ui/shell/shell_block_types.h"
#include "app/ui/text_style.h"
#include "app/ui/theme.h"
#include "app/ui/ui_environment.h"

namespace kivovpn::app::ui {
namespace {

constexpr int kMajor = 1;
constexpr int kMinor = 0;
// Each engine keeps its own theme and environment; the singletons are looked up there.
constexpr char kThemeProperty[] = "kivovpnUiTheme";
constexpr char kEnvironmentProperty[] = "kivovpnUiEnvironment";

constexpr const char* kControls[] = {
    "ThemeRoot", "FilledButton", "OutlinedButton", "TextButton", "FilledTextField",
    "Card",      "Chip",         "DialogFrame",    "SnackBar",   "AppToolTip",
};

QObject* EngineObject(QQmlEngine* engine, const char* property) {
  return engine ? engine->property(property).value<QObject*>() : nullptr;
}

// QML's type registry is process-wide: the types go in once, whatever the number of engines.
void RegisterTypesOnce() {
  qmlRegisterSingletonType<Theme>(
      kUiImportUri, kMajor, kMinor, "Theme", [](QQmlEngine* engine, QJSEngine* script) {
        auto* theme = qobject_cast<Theme*>(EngineObject(engine, kThemeProperty));
        if (theme && script) theme->UseScriptEngine(*script);
        return theme;
      });
  qmlRegisterSingletonType<UiEnvironment>(
      kUiImportUri, kMajor, kMinor, "Environment",
      [](QQmlEngine* engine, QJSEngine*) { return EngineObject(engine, kEnvironmentProperty); });
  qmlRegisterUncreatableType<TextStyle>(kUiImportUri, kMajor, kMinor, "TextStyle",
                                        "a text style comes from Theme");
  for (const char* control : kControls) {
    qmlRegisterType(QUrl(QStringLiteral("qrc:/kivovpn/ui/controls/%1.qml").arg(control)),
                    kUiImportUri, kMajor, kMinor, control);
  }
  RegisterShellBlocks();
}

}  // namespace

void RegisterUiTypes(QQmlEngine& engine, Theme& theme, UiEnvironment& environment) {
  // Read when QtQuick.Controls is first imported, so it is set before any page loads.
  QQuickStyle::setStyle(QStringLiteral("Material"));
  static std::once_flag registered;
  std::call_once(registered, RegisterTypesOnce);
  // QML must not delete what the caller owns.
  QQmlEngine::setObjectOwnership(&theme, QQmlEngine::CppOwnership);
  QQmlEngine::setObjectOwnership(&environment, QQmlEngine::CppOwnership);
  for (auto [object, property] : {std::pair<QObject*, const char*>{&theme, kThemeProperty},
                                  {&environment, kEnvironmentProperty}}) {
    engine.setProperty(property, QVariant::fromValue(object));
    // An owner that goes first (a start that failed after the look was made) must not leave the
    // engine handing out a dead object to the next component that imports the look.
    ConnectGuarded(object, &QObject::destroyed, &engine, {.area = "ui"},
                   [&engine, property] { engine.setProperty(property, QVariant()); });
  }
}

}  // namespace kivovpn::app::ui
