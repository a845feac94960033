/*
 * Builds an engine's Texts and a translator that asks that Texts for the current language,
 * installs the translator application-wide, and registers a QML singleton whose factory finds the
 * calling engine's Texts among its direct children.
 */
#include "app/texts/register_text_types.h"

#include <QCoreApplication>
#include <utility>

#include "app/texts/app_translator.h"

namespace kivovpn::app {

Texts* RegisterTextTypes(QQmlEngine& engine, TextFailureSink on_failure,
                         PlatformLocale::Reader read_platform_locale) {
  auto* texts = new Texts(engine, on_failure, std::move(read_platform_locale));
  auto* translator =
      new AppTranslator([texts] { return texts->language(); }, std::move(on_failure), texts);
  QCoreApplication::installTranslator(translator);

  // The type is registered once per process; each engine gets the Texts it owns.
  static const bool registered = [] {
    qmlRegisterSingletonType<Texts>(
        kTextsImportUri, 1, 0, "Texts", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
          Texts* own = engine->findChild<Texts*>(QString(), Qt::FindDirectChildrenOnly);
          // C++ ownership keeps the QML engine's garbage collector from deleting an object that
          // its parent already deletes.
          QJSEngine::setObjectOwnership(own, QJSEngine::CppOwnership);
          return own;
        });
    return true;
  }();
  (void)registered;
  return texts;
}

}  // namespace kivovpn::app
