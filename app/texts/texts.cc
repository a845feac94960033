/*
 * Works out which language the interface shows and answers QML's requests for texts in it. A new
 * user choice and a desktop locale change both end in Resolve, which alone updates the language,
 * retranslates the engine and signals QML. The getters and text functions read that language
 * afresh at each call and keep no text of their own. Functions QML invokes run inside Guarded, so
 * an exception goes to the failure sink and QML gets a fallback value.
 */
#include "app/texts/texts.h"

#include <QCoreApplication>
#include <chrono>
#include <utility>

#include "app/texts/app_date_time.h"
#include "app/texts/fill_placeholders.h"

namespace kivovpn::app {
namespace {

std::chrono::system_clock::time_point TimePointOf(const QDateTime& when) {
  // Both sides count from the Unix epoch, so the time zone held by the QDateTime does not shift
  // the instant.
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(when.toMSecsSinceEpoch()));
}

std::string Utf8(const QString& text) { return text.toStdString(); }

}  // namespace

// The engine becomes the QObject parent and so deletes this object. A QCoreApplication must exist
// already, because its instance is dereferenced here.
Texts::Texts(QQmlEngine& engine, TextFailureSink on_failure,
             PlatformLocale::Reader read_platform_locale)
    : QObject(&engine),
      engine_(engine),
      on_failure_(std::move(on_failure)),
      platform_locale_(
          *QCoreApplication::instance(), [this] { Resolve(); }, std::move(read_platform_locale)) {
  // language_ starts as French, so a desktop in French causes neither a retranslation nor a signal
  // here.
  Resolve();
}

void Texts::SetLanguageChoice(AppLanguage choice) {
  choice_ = choice;
  Resolve();
}

// Runs from the locale-change event filter too: nothing may escape into the event loop.
void Texts::Resolve() {
  try {
    const AppLanguage resolved =
        choice_ != AppLanguage::kSystem ? choice_ : FromLocale(Utf8(platform_locale_.current()));
    // Going from "system" to the same language by name changes nothing on screen, so the
    // retranslation is spared.
    if (resolved == language_) return;
    language_ = resolved;
    // language_ is set first because bindings evaluated again during the retranslation may read
    // it.
    engine_.retranslate();
    emit languageChanged();
  } catch (...) {
    on_failure_(std::current_exception());
  }
}

// Result is deduced from the fallback, so the body's value is converted to that type.
template <typename Result, typename Body>
Result Texts::Guarded(Result fallback, Body body) const {
  try {
    return body();
  } catch (...) {
    on_failure_(std::current_exception());
    return fallback;
  }
}

QString Texts::languageStorageValue() const { return QString::fromUtf8(StorageValue(language_)); }

QString Texts::languageTag() const {
  return QString::fromStdString(LanguageTagOf(*Locale(language_)));
}

Qt::LayoutDirection Texts::direction() const {
  return rightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
}

// On failure the text comes back with its placeholders unfilled; countryName likewise falls back
// to the bare code.
QString Texts::fill(const QString& text, const QVariantMap& values) const {
  return Guarded(text, [&] { return FillPlaceholders(text, values); });
}

QString Texts::countryName(const QString& code) const {
  return Guarded(code, [&] { return strings().CountryName(code); });
}

// A failure counts as no match.
bool Texts::countryMatches(const QString& code, const QString& query) const {
  return Guarded(false, [&] { return strings().CountryMatches(code, query); });
}

QString Texts::serverCount(qint64 count) const {
  return Guarded(QString(), [&] { return strings().ServerCount(count); });
}

QString Texts::cityCount(qint64 count) const {
  return Guarded(QString(), [&] { return strings().CityCount(count); });
}

QString Texts::languageName(const QString& storage_value) const {
  return Guarded(QString(),
                 [&] { return strings().LanguageName(FromStorage(Utf8(storage_value))); });
}

QStringList Texts::sortedLanguages() const {
  return Guarded(QStringList(), [&] {
    QStringList values;
    for (AppLanguage language : SortedValues()) {
      values.append(QString::fromUtf8(StorageValue(language)));
    }
    return values;
  });
}

QString Texts::flagCountryCode(const QString& storage_value) const {
  return Guarded(QString(), [&] {
    return QString::fromUtf8(FlagCountryCode(FromStorage(Utf8(storage_value))));
  });
}

QString Texts::dateTime(const QDateTime& when, bool accessible) const {
  return Guarded(QString(), [&] {
    const DateTimeDetail detail =
        accessible ? DateTimeDetail::kAccessible : DateTimeDetail::kDateAndTime;
    return QString::fromStdString(FormatAppDateTime(TimePointOf(when), *Locale(language_), detail));
  });
}

QString Texts::mediumDate(const QDateTime& when) const {
  return Guarded(QString(), [&] {
    return QString::fromStdString(FormatAppMediumDate(TimePointOf(when), *Locale(language_)));
  });
}

}  // namespace kivovpn::app
