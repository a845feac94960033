// The application's texts in one language: a French source text in, the text to show out, with
// country names, counts, language names and the browser sign-in pages' texts.
#pragma once

#include <QString>
#include <QStringView>
#include <optional>
#include <string_view>

#include "app/texts/app_language.h"
#include "app/texts/catalogue.h"

namespace kivovpn::app {

// What the loopback sign-in server writes into its three result pages.
struct BrowserAuthPageTexts {
  QString language_tag;  // BCP 47 with hyphens ("pt-BR"), "fr" for the system choice
  bool right_to_left = false;
  QString received_title;
  QString received_body;
  QString denied_title;
  QString denied_body;
  QString invalid_title;
  QString invalid_body;
};

// Cheap to make and immutable: make one for each use rather than keep one.
class AppStrings {
 public:
  // kSystem reads as French: the caller turns the system's choice into a language first.
  static AppStrings ForLanguage(AppLanguage language);

  // One of the offered languages' locales for any platform locale (French when none fits).
  static AppLocale ResolveLocale(std::optional<std::string_view> locale);

  AppLanguage language() const { return language_; }

  // The translation of a French source text (UTF-8); a text in no catalogue comes back as it
  // was. Placeholders are left for the caller, except in the two composed forms the app core
  // still produces ("Réessayez dans 30 secondes.", "Retrait de l’accès à Paris…").
  QString Text(std::string_view source) const;

  // "Serveurs : {count}" and "Villes : {count}" with the count filled in.
  QString ServerCount(qint64 count) const;
  QString CityCount(qint64 count) const;

  // The country's name in this language, else in French, else the code itself (trimmed and
  // upper-cased).
  QString CountryName(QStringView code) const;

  // Whether the search text is part of the code or of the country's name in any language we
  // have, whatever this one is; an empty search matches every country.
  bool CountryMatches(QStringView code, QStringView query) const;

  // The translation of "Système" for kSystem, else the language's own name.
  QString LanguageName(AppLanguage language) const;

  BrowserAuthPageTexts BrowserAuthPages() const;

 private:
  AppStrings(AppLanguage language, const texts::CatalogueTable& table)
      : language_(language), table_(&table) {}

  // The table's value, or the key itself when the table lacks it.
  QString Lookup(std::string_view key) const;

  AppLanguage language_;
  const texts::CatalogueTable* table_;
};

}  // namespace kivovpn::app
