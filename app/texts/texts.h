// The QML singleton Texts: the current language's direction and tag, and the texts qsTr cannot
// give (filled placeholders, country names and search, counts, language names, dates). It
// decides the language shown: the user's choice, or the desktop's language for "system".
#pragma once

#include <QDateTime>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "app/texts/app_language.h"
#include "app/texts/app_strings.h"
#include "app/texts/platform_locale.h"
#include "app/texts/text_failure_sink.h"

namespace kivovpn::app {

class Texts : public QObject {
  Q_OBJECT
  // Bindings that call the functions below read `language` too, so they follow a change.
  Q_PROPERTY(QString language READ languageStorageValue NOTIFY languageChanged)
  Q_PROPERTY(QString languageTag READ languageTag NOTIFY languageChanged)
  Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY languageChanged)
  Q_PROPERTY(Qt::LayoutDirection direction READ direction NOTIFY languageChanged)

 public:
  // Starts with the system's choice. The engine's qsTr bindings are retranslated on each change.
  Texts(QQmlEngine& engine, TextFailureSink on_failure,
        PlatformLocale::Reader read_platform_locale = ReadSystemUiLanguage);

  // The user's choice from the settings; kSystem follows the desktop's language.
  void SetLanguageChoice(AppLanguage choice);
  AppLanguage choice() const { return choice_; }

  // The language shown now, never kSystem.
  AppLanguage language() const { return language_; }
  AppStrings strings() const { return AppStrings::ForLanguage(language_); }

  QString languageStorageValue() const;
  QString languageTag() const;
  bool rightToLeft() const { return IsRightToLeft(language_); }
  Qt::LayoutDirection direction() const;

  Q_INVOKABLE QString fill(const QString& text, const QVariantMap& values) const;
  Q_INVOKABLE QString countryName(const QString& code) const;
  Q_INVOKABLE bool countryMatches(const QString& code, const QString& query) const;
  Q_INVOKABLE QString serverCount(qint64 count) const;
  Q_INVOKABLE QString cityCount(qint64 count) const;
  // By storage value ("pt_BR", "system"); the settings page lists them in sortedLanguages().
  Q_INVOKABLE QString languageName(const QString& storage_value) const;
  Q_INVOKABLE QStringList sortedLanguages() const;
  Q_INVOKABLE QString flagCountryCode(const QString& storage_value) const;
  Q_INVOKABLE QString dateTime(const QDateTime& when, bool accessible) const;
  Q_INVOKABLE QString mediumDate(const QDateTime& when) const;

 signals:
  void languageChanged();

 private:
  void Resolve();
  template <typename Result, typename Body>
  Result Guarded(Result fallback, Body body) const;

  QQmlEngine& engine_;
  TextFailureSink on_failure_;
  PlatformLocale platform_locale_;
  AppLanguage choice_ = AppLanguage::kSystem;
  AppLanguage language_ = AppLanguage::kFrench;
};

}  // namespace kivovpn::app
