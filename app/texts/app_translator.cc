#include "app/texts/app_translator.h"

#include <utility>

#include "app/texts/app_strings.h"

namespace kivovpn::app {

AppTranslator::AppTranslator(std::function<AppLanguage()> language, TextFailureSink on_failure,
                             QObject* parent)
    : QTranslator(parent), language_(std::move(language)), on_failure_(std::move(on_failure)) {}

QString AppTranslator::translate(const char* /*context*/, const char* source_text,
                                 const char* /*disambiguation*/, int /*n*/) const {
  if (!source_text) return {};
  // Called from inside Qt's own code: nothing may escape into it. A null answer shows the
  // source text.
  try {
    return AppStrings::ForLanguage(language_()).Text(source_text);
  } catch (...) {
    on_failure_(std::current_exception());
    return {};
  }
}

}  // namespace kivovpn::app
