/*
 * Finds the text to show for a French source text, which is itself the catalogue key; country
 * names sit in the same tables under "@country:" and the code. An AppStrings holds a language and
 * a pointer to one table, and a missing entry falls back to French or to the text given instead of
 * failing. The regular expressions and lower-cased country names are built on first use and shared
 * by all instances.
 */
#include "app/texts/app_strings.h"

#include <QRegularExpression>
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace kivovpn::app {
namespace {

constexpr std::string_view kCountryKeyPrefix = "@country:";

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Relies on a catalogue named "fr" being there, as the pointer is dereferenced unchecked.
const texts::CatalogueTable& FrenchTable() {
  static const texts::CatalogueTable& french = *texts::FindCatalogue("fr");
  return french;
}

// Texts the app core still composes with a value inside, recognised by their French form.
// Anchored with \A and \z: PCRE's "$" would also match before a final line break.
const QRegularExpression& RetryPattern() {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(u"Réessayez dans ([0-9]+) secondes\\."));
  return pattern;
}

// The capture of `pattern` replaces `parameter` in the translation of `source`, so `source` must
// be spelled exactly as the catalogue key.
struct LegacyTemplate {
  QString parameter;
  QRegularExpression pattern;
  std::string_view source;
};

const std::vector<LegacyTemplate>& LegacyTemplates() {
  static const std::vector<LegacyTemplate> templates = [] {
    // Lets (.+) take in a location that contains a line break, which "." would otherwise stop at.
    const auto options = QRegularExpression::DotMatchesEverythingOption;
    return std::vector<LegacyTemplate>{
        {QStringLiteral("{location}"),
         QRegularExpression(QRegularExpression::anchoredPattern(u"Retrait de l’accès à (.+)…"),
                            options),
         "Retrait de l’accès à {location}…"},
        {QStringLiteral("{location}"),
         QRegularExpression(QRegularExpression::anchoredPattern(u"Activation sur (.+)…"), options),
         "Activation sur {location}…"},
    };
  }();
  return templates;
}

// Each country key's names in every present catalogue, lower-cased once: a search compares
// against all of them at each keystroke.
const std::unordered_map<std::string_view, std::vector<QString>>& LowerCaseCountryNames() {
  // The map's keys are views, not copies, so the catalogue keys must outlive it.
  static const auto names = [] {
    std::unordered_map<std::string_view, std::vector<QString>> out;
    for (std::string_view key : texts::CatalogueKeys()) {
      if (!key.starts_with(kCountryKeyPrefix)) continue;
      std::vector<QString>& list = out[key];
      for (std::string_view code : texts::CatalogueCodes()) {
        const texts::CatalogueTable* table = texts::FindCatalogue(code);
        auto it = table->find(key);
        if (it == table->end()) continue;
        QString name = FromUtf8(it->second).toLower();
        // Languages often share a country's spelling; keeping one copy spares the search repeated
        // comparisons.
        if (std::find(list.begin(), list.end(), name) == list.end()) {
          list.push_back(std::move(name));
        }
      }
    }
    return out;
  }();
  return names;
}

std::string CountryKey(const QString& code) {
  return std::string(kCountryKeyPrefix) + code.toStdString();
}

}  // namespace

// Without a catalogue the texts are French, but the language asked for is still the one kept.
AppStrings AppStrings::ForLanguage(AppLanguage language) {
  const texts::CatalogueTable* table = texts::FindCatalogue(StorageValue(language));
  return AppStrings(language, table ? *table : FrenchTable());
}

AppLocale AppStrings::ResolveLocale(std::optional<std::string_view> locale) {
  // The dereference holds because FromLocale never gives kSystem, the one value for which Locale
  // is empty.
  return *Locale(FromLocale(locale));
}

QString AppStrings::Lookup(std::string_view key) const {
  auto it = table_->find(key);
  return FromUtf8(it != table_->end() ? it->second : key);
}

// An exact hit returns before any pattern runs. Otherwise "Réessayez dans 30 secondes." yields
// "30", which fills the translation of the "Délai avant réessai" text, and "Activation sur Paris…"
// yields "Paris" for its own template.
QString AppStrings::Text(std::string_view source) const {
  if (auto it = table_->find(source); it != table_->end()) return FromUtf8(it->second);
  const QString text = FromUtf8(source);
  if (const QRegularExpressionMatch match = RetryPattern().match(text); match.hasMatch()) {
    return Lookup("Délai avant réessai : {seconds} s.")
        .replace(QStringLiteral("{seconds}"), match.captured(1));
  }
  for (const LegacyTemplate& legacy : LegacyTemplates()) {
    if (const QRegularExpressionMatch match = legacy.pattern.match(text); match.hasMatch()) {
      return Lookup(legacy.source).replace(legacy.parameter, match.captured(1));
    }
  }
  return text;
}

QString AppStrings::ServerCount(qint64 count) const {
  return Lookup("Serveurs : {count}").replace(QStringLiteral("{count}"), QString::number(count));
}

QString AppStrings::CityCount(qint64 count) const {
  return Lookup("Villes : {count}").replace(QStringLiteral("{count}"), QString::number(count));
}

// " de " becomes "DE" and is looked up as "@country:DE".
QString AppStrings::CountryName(QStringView code) const {
  const QString trimmed = code.trimmed().toString().toUpper();
  const std::string key = CountryKey(trimmed);
  if (auto it = table_->find(key); it != table_->end()) return FromUtf8(it->second);
  if (auto it = FrenchTable().find(key); it != FrenchTable().end()) return FromUtf8(it->second);
  return trimmed;
}

// An empty query returns true at the code test, since every string contains the empty one. A code
// with no names can match by its own letters alone.
bool AppStrings::CountryMatches(QStringView code, QStringView query) const {
  const QString trimmed_code = code.trimmed().toString().toUpper();
  const QString lower_query = query.trimmed().toString().toLower();
  if (trimmed_code.toLower().contains(lower_query)) return true;
  const auto& names = LowerCaseCountryNames();
  auto it = names.find(CountryKey(trimmed_code));
  if (it == names.end()) return false;
  for (const QString& name : it->second) {
    if (name.contains(lower_query)) return true;
  }
  return false;
}

// The native name of kSystem is a French word, so it alone goes through the catalogue.
QString AppStrings::LanguageName(AppLanguage language) const {
  if (language == AppLanguage::kSystem) return Text("Système");
  return FromUtf8(NativeName(language));
}

// "fr" for kSystem agrees with the French texts ForLanguage picks for it. The initialisers must
// follow the struct's declaration order.
BrowserAuthPageTexts AppStrings::BrowserAuthPages() const {
  const std::optional<AppLocale> locale = Locale(language_);
  return BrowserAuthPageTexts{
      .language_tag =
          locale ? QString::fromStdString(LanguageTagOf(*locale)) : QStringLiteral("fr"),
      .right_to_left = IsRightToLeft(language_),
      .received_title = Text("Autorisation reçue"),
      .received_body = Text("Revenez dans KivoVPN pour terminer la connexion."),
      .denied_title = Text("Autorisation refusée"),
      .denied_body = Text("La connexion a été annulée dans le navigateur."),
      .invalid_title = Text("Demande invalide"),
      .invalid_body =
          Text("La réponse de connexion du navigateur est invalide. Recommencez depuis KivoVPN."),
  };
}

}  // namespace kivovpn::app
