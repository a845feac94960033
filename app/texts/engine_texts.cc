#include "app/texts/engine_texts.h"

#include <QCoreApplication>
#include <utility>

#include "app/texts/app_translator.h"

namespace kivovpn::app {

Texts* ProvideTexts(QQmlEngine& engine, TextFailureSink on_failure,
                    PlatformLocale::Reader read_platform_locale) {
  // A direct child of the engine: the singleton Texts is looked up there.
  auto* texts = new Texts(engine, on_failure, std::move(read_platform_locale));
  auto* translator =
      new AppTranslator([texts] { return texts->language(); }, std::move(on_failure), texts);
  QCoreApplication::installTranslator(translator);
  return texts;
}

}  // namespace kivovpn::app
