/*
 * Checks that a French source text, used as the lookup key, comes out in the chosen language, and
 * that what a language lacks falls back to French or comes back unchanged. Most tests build an
 * AppStrings with ForLanguage, ask it for a text, a count, a country name or the browser page
 * texts, and compare the answer with a literal or with another lookup of the same object. The
 * loops up to kAppLanguageCount turn an index into a language with At and ask texts::FindCatalogue
 * which catalogues are present, so they hold for translated and untranslated languages alike.
 * ResolveLocale is static and is tested without an object.
 */
#include "app/texts/app_strings.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

// Failures show the text rather than its code units.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace kivovpn::app {
namespace {

// The country codes the loops below go through. Each needs a name in the French catalogue, because
// the tests expect CountryName to differ from the bare code and read the catalogues with at, which
// has no fallback for a missing key.
constexpr std::string_view kCountryCodes[] = {"AT", "AU", "BE", "CA", "CH", "DE", "DK",
                                              "ES", "FI", "FR", "GB", "IE", "IT", "JP",
                                              "NL", "NO", "PL", "PT", "SE", "SG", "US"};

// Turns a loop index into the language with that enumerator value. This needs the enumerators to
// run without gaps from 0 to kAppLanguageCount - 1, and a loop that starts at 1 also relies on
// kSystem being 0.
AppLanguage At(size_t index) { return static_cast<AppLanguage>(index); }

// The length comes from the view and not from a terminating zero, so a view of part of a longer
// string gives just that part.
QString Q(std::string_view utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }

// Text treats three kinds of source differently. An exact key gives its translation, a composed
// text with its number or location already filled in is rebuilt from the target language's
// template, and anything else comes back as it was.
TEST(AppStrings, LooksUpTextsAndTheComposedForms) {
  struct Case {
    AppLanguage language;
    std::string_view source;
    std::string_view expected;
  };
  // "Activation sur Paris…" is no key itself, so its middle part "Paris" is carried into
  // "Activating on {location}…" and gives "Activating on Paris…". The middle part is copied as
  // text: 007 keeps its zeros, and a location may hold a line break or brackets. An empty middle
  // part, three dots for the ellipsis character or a straight apostrophe do not fit the template,
  // so those rows expect their input back.
  const Case cases[] = {
      {AppLanguage::kEnglish, "Connexion", "Connection"},
      {AppLanguage::kEnglish, "Connexion rapide", "Quick connect"},
      {AppLanguage::kEnglish, "Connexion…", "Signing in…"},
      {AppLanguage::kEnglish, "Annuler la connexion", "Cancel sign-in"},
      {AppLanguage::kFrench, "Connexion", "Connexion"},
      {AppLanguage::kSystem, "Connexion", "Connexion"},
      // A key keeps its placeholders for the caller.
      {AppLanguage::kEnglish, "Réessayez dans {seconds} secondes.",
       "Try again in {seconds} seconds."},
      {AppLanguage::kFrench, "Réessayez dans {seconds} secondes.",
       "Réessayez dans {seconds} secondes."},
      {AppLanguage::kEnglish, "Appareils : {count} / {limit}", "Devices: {count} / {limit}"},
      // The app core's composed retry text becomes the retry delay, in French too.
      {AppLanguage::kFrench, "Réessayez dans 30 secondes.", "Délai avant réessai : 30 s."},
      {AppLanguage::kSystem, "Réessayez dans 30 secondes.", "Délai avant réessai : 30 s."},
      {AppLanguage::kEnglish, "Réessayez dans 30 secondes.", "Retry delay: 30 s."},
      {AppLanguage::kEnglish, "Réessayez dans 007 secondes.", "Retry delay: 007 s."},
      // Anchored at both ends: no final line break, nothing before, ASCII digits only.
      {AppLanguage::kEnglish, "Réessayez dans 30 secondes.\n", "Réessayez dans 30 secondes.\n"},
      {AppLanguage::kEnglish, " Réessayez dans 30 secondes.", " Réessayez dans 30 secondes."},
      {AppLanguage::kEnglish, "Réessayez dans 30 secondes..", "Réessayez dans 30 secondes.."},
      {AppLanguage::kEnglish, "Réessayez dans  secondes.", "Réessayez dans  secondes."},
      {AppLanguage::kEnglish, "Réessayez dans ３０ secondes.", "Réessayez dans ３０ secondes."},
      {AppLanguage::kEnglish, "Réessayez dans 3a secondes.", "Réessayez dans 3a secondes."},
      {AppLanguage::kEnglish, "réessayez dans 30 secondes.", "réessayez dans 30 secondes."},
      // The legacy templates carry their location over.
      {AppLanguage::kEnglish, "Retrait de l’accès à Paris…", "Removing access to Paris…"},
      {AppLanguage::kFrench, "Retrait de l’accès à Paris…", "Retrait de l’accès à Paris…"},
      {AppLanguage::kEnglish, "Activation sur Paris…", "Activating on Paris…"},
      {AppLanguage::kEnglish, "Activation sur Paris\nNord…", "Activating on Paris\nNord…"},
      {AppLanguage::kEnglish, "Activation sur Saint-Denis (93)…",
       "Activating on Saint-Denis (93)…"},
      {AppLanguage::kEnglish, "Activation sur …", "Activation sur …"},
      {AppLanguage::kEnglish, "Activation sur Paris…\n", "Activation sur Paris…\n"},
      {AppLanguage::kEnglish, "Activation sur Paris...", "Activation sur Paris..."},
      {AppLanguage::kEnglish, "Retrait de l'accès à Paris…", "Retrait de l'accès à Paris…"},
      {AppLanguage::kEnglish, "Connexion ", "Connexion "},
      {AppLanguage::kEnglish, "", ""},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a failure, and the storage value and source in the
    // message tell which row it was.
    EXPECT_EQ(AppStrings::ForLanguage(c.language).Text(c.source), Q(c.expected))
        << StorageValue(c.language) << ": " << c.source;
  }
}

TEST(AppStrings, ATextInNoCatalogueComesBackUnchangedInEveryLanguage) {
  for (size_t i = 0; i < kAppLanguageCount; ++i) {
    const AppStrings strings = AppStrings::ForLanguage(At(i));
    // The last two only look like something known: "x" is no number, so the retry template does
    // not fit, and XX is a country without an entry, so its key comes back as plain text.
    for (std::string_view source : {"Texte inconnu", "Réessayez dans x secondes.", "@country:XX"}) {
      EXPECT_EQ(strings.Text(source), Q(source)) << StorageValue(At(i));
    }
  }
}

TEST(AppStrings, ALanguageWithoutCatalogueShowsFrench) {
  const AppStrings french = AppStrings::ForLanguage(AppLanguage::kFrench);
  for (size_t i = 0; i < kAppLanguageCount; ++i) {
    // Languages with a catalogue are skipped, so the comparison covers just those that fall back.
    // A new catalogue takes its language out of this loop without an edit here.
    if (texts::FindCatalogue(StorageValue(At(i)))) continue;
    const AppStrings strings = AppStrings::ForLanguage(At(i));
    // ASSERT ends the test at the first key that differs, because a broken fallback would
    // otherwise report nearly the whole catalogue for each language.
    for (std::string_view key : texts::CatalogueKeys()) {
      ASSERT_EQ(strings.Text(key), french.Text(key)) << StorageValue(At(i)) << ": " << key;
    }
    // The keys above include the "@country:" ones, but CountryName reaches them by a path of its
    // own, with trimming, upper-casing and a fallback to the code, so it is compared separately.
    for (std::string_view code : kCountryCodes) {
      EXPECT_EQ(strings.CountryName(Q(code)), french.CountryName(Q(code)));
    }
  }
  // No language but French and English has a catalogue yet, and system is always French.
  EXPECT_EQ(AppStrings::ForLanguage(AppLanguage::kSystem).Text("Connexion rapide"),
            "Connexion rapide");
}

TEST(AppStrings, CountsFillTheirNumber) {
  const AppStrings french = AppStrings::ForLanguage(AppLanguage::kFrench);
  // The French literals fix the number format: 1234567 is written as bare digits without group
  // separators, and 0 and 12 use the same pattern.
  EXPECT_EQ(french.ServerCount(12), "Serveurs : 12");
  EXPECT_EQ(french.CityCount(0), "Villes : 0");
  EXPECT_EQ(french.CityCount(1234567), "Villes : 1234567");
  for (size_t i = 0; i < kAppLanguageCount; ++i) {
    const AppStrings strings = AppStrings::ForLanguage(At(i));
    // The expected text is made from the language's own template, so this holds whatever the
    // translation's wording is and wherever it puts the number.
    EXPECT_EQ(strings.ServerCount(7),
              strings.Text("Serveurs : {count}").replace(QStringLiteral("{count}"), "7"));
    EXPECT_EQ(strings.CityCount(3),
              strings.Text("Villes : {count}").replace(QStringLiteral("{count}"), "3"));
    EXPECT_FALSE(strings.ServerCount(7).contains(QStringLiteral("{count}")));
  }
}

TEST(AppStrings, CountryNamesFallBackToFrenchThenToTheCode) {
  struct Case {
    AppLanguage language;
    std::string_view code;
    std::string_view expected;
  };
  // The code is trimmed and upper-cased before the lookup: " de" becomes DE and gives Allemagne or
  // Germany. " xx " finds no name and is shown as XX, the cleaned code rather than the input, and
  // an empty code stays empty.
  const Case cases[] = {
      {AppLanguage::kSystem, " de", "Allemagne"},
      {AppLanguage::kFrench, " de", "Allemagne"},
      {AppLanguage::kEnglish, " de", "Germany"},
      {AppLanguage::kEnglish, "gb\t", "United Kingdom"},
      {AppLanguage::kFrench, "US", "États-Unis"},
      {AppLanguage::kEnglish, "us", "United States"},
      {AppLanguage::kFrench, "xx", "XX"},
      {AppLanguage::kEnglish, " xx ", "XX"},
      {AppLanguage::kEnglish, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppStrings::ForLanguage(c.language).CountryName(Q(c.code)), Q(c.expected))
        << StorageValue(c.language) << ": " << c.code;
  }
  // Every language names every country, in its own catalogue or in French.
  for (size_t i = 0; i < kAppLanguageCount; ++i) {
    for (std::string_view code : kCountryCodes) {
      // Getting the code back would mean that neither the language's own catalogue nor the French
      // one had a name, which is the last fallback.
      EXPECT_NE(AppStrings::ForLanguage(At(i)).CountryName(Q(code)), Q(code))
          << StorageValue(At(i)) << ": " << code;
    }
  }
}

// Whatever catalogues are present: a country is found by any part of its name in any of them,
// under every language.
TEST(AppStrings, CountrySearchFindsANameInAnyCatalogueUnderEveryLanguage) {
  for (size_t i = 0; i < kAppLanguageCount; ++i) {
    const AppStrings strings = AppStrings::ForLanguage(At(i));
    for (std::string_view code : kCountryCodes) {
      const std::string key = "@country:" + std::string(code);
      for (std::string_view catalogue : texts::CatalogueCodes()) {
        // at relies on each present catalogue having all of French's keys, the country ones
        // included; the catalogue file tests check that rule.
        const QString name = Q(texts::FindCatalogue(catalogue)->at(key));
        // The search compares lower-case forms: an upper-case query finds a name only where
        // lower-casing undoes upper-casing (not for Turkish dotless ı: "KRALLIK" is "krallik").
        const QString upper =
            name.toUpper().toLower() == name.toLower() ? name.toUpper() : name.toLower();
        // For "Germany" the queries are the whole name, "GERMANY", "Ger", "erm" and " ny ", so the
        // start, middle and end of a name must match and spaces around a query must not count. On
        // a short name left and mid return what there is; mid may even give an empty query, which
        // matches any country.
        for (const QString& query :
             {name, upper, name.left(3), name.mid(1, 3), " " + name.right(2) + " "}) {
          ASSERT_TRUE(strings.CountryMatches(Q(code), query))
              << StorageValue(At(i)) << ": " << code << " / " << query.toStdString();
        }
      }
    }
  }
}

TEST(AppStrings, CountrySearchMatchesTheCodeAndNothingElse) {
  struct Case {
    std::string_view code;
    std::string_view query;
    bool matches;
  };
  // An empty or blank query matches any country, and XX is found by its code although it has no
  // name. Case is folded, so "ÉTATS" finds États-Unis, but accents count, so "etats" does not.
  // Names from all catalogues are searched under each language, so a row that expects false must
  // hold for the names in all of them: a new catalogue can turn such a row true.
  const Case cases[] = {
      {"DE", "", true},          {"DE", "   ", true},
      {" de ", "d", true},       {"DE", "De", true},
      {"DE", "allemagne", true}, {"DE", "GERMANY", true},
      {"DE", "many", true},      {"DE", "france", false},
      {"DE", "xyz", false},      {"XX", "x", true},
      {"XX", "france", false},   {"FR", "fran", true},
      {"US", "états", true},     {"US", "ÉTATS", true},
      {"US", "etats", false},    {"GB", "royaume-uni", true},
      {"GB", "kingdom", true},   {"GB", "de", false},
  };
  for (size_t i = 0; i < kAppLanguageCount; ++i) {
    const AppStrings strings = AppStrings::ForLanguage(At(i));
    for (const Case& c : cases) {
      EXPECT_EQ(strings.CountryMatches(Q(c.code), Q(c.query)), c.matches)
          << StorageValue(At(i)) << ": " << c.code << " / " << c.query;
    }
  }
  // Once the German catalogue is present, its name is found under every language.
  if (texts::FindCatalogue("de")) {
    // The interface language here is Japanese, so a hit on part of "Deutschland" can only come
    // from searching the other languages' catalogues.
    EXPECT_TRUE(AppStrings::ForLanguage(AppLanguage::kJapanese).CountryMatches(u"DE", u"deutsch"));
  }
}

TEST(AppStrings, LanguageNamesAreNativeButTheSystemChoiceIsTranslated) {
  EXPECT_EQ(AppStrings::ForLanguage(AppLanguage::kFrench).LanguageName(AppLanguage::kSystem),
            "Système");
  for (size_t i = 0; i < kAppLanguageCount; ++i) {
    const AppStrings strings = AppStrings::ForLanguage(At(i));
    // The system choice is an ordinary key, "Système", so its label follows the interface language
    // and its fallback.
    EXPECT_EQ(strings.LanguageName(AppLanguage::kSystem), strings.Text("Système"));
    // Starts at 1 to leave out kSystem, whose label is translated and was compared just above.
    for (size_t j = 1; j < kAppLanguageCount; ++j) {
      EXPECT_EQ(strings.LanguageName(At(j)), Q(NativeName(At(j))));
    }
  }
  EXPECT_EQ(AppStrings::ForLanguage(AppLanguage::kEnglish).LanguageName(AppLanguage::kArabic),
            "العربية");
}

TEST(AppStrings, BrowserPagesCarryTagDirectionAndTranslatedTexts) {
  // The system choice gives French pages, so the tag is "fr". These literals fix the French
  // wording, while the loop further down only compares the pages with Text.
  const BrowserAuthPageTexts system =
      AppStrings::ForLanguage(AppLanguage::kSystem).BrowserAuthPages();
  EXPECT_EQ(system.language_tag, "fr");
  EXPECT_FALSE(system.right_to_left);
  EXPECT_EQ(system.received_title, "Autorisation reçue");
  EXPECT_EQ(system.received_body, "Revenez dans KivoVPN pour terminer la connexion.");
  EXPECT_EQ(system.denied_title, "Autorisation refusée");
  EXPECT_EQ(system.denied_body, "La connexion a été annulée dans le navigateur.");
  EXPECT_EQ(system.invalid_title, "Demande invalide");
  EXPECT_EQ(system.invalid_body,
            "La réponse de connexion du navigateur est invalide. Recommencez depuis KivoVPN.");

  struct Case {
    AppLanguage language;
    std::string_view tag;
    bool right_to_left;
  };
  // The tag is a language tag with a hyphen and not the storage value: Brazilian Portuguese is
  // stored as pt_BR but gives pt-BR. Tag and direction depend on the language alone. The rows do
  // not ask whether it has a catalogue, so one whose texts fall back to French still gives its own
  // tag and direction.
  const Case cases[] = {
      {AppLanguage::kFrench, "fr", false},
      {AppLanguage::kEnglish, "en", false},
      {AppLanguage::kBrazilianPortuguese, "pt-BR", false},
      {AppLanguage::kSimplifiedChinese, "zh-Hans", false},
      {AppLanguage::kTraditionalChinese, "zh-Hant", false},
      {AppLanguage::kSerbian, "sr-Cyrl", false},
      {AppLanguage::kPunjabi, "pa-Guru", false},
      {AppLanguage::kArabic, "ar", true},
      {AppLanguage::kPersian, "fa", true},
      {AppLanguage::kUrdu, "ur", true},
      {AppLanguage::kHebrew, "he", true},
      {AppLanguage::kPashto, "ps", true},
  };
  for (const Case& c : cases) {
    const AppStrings strings = AppStrings::ForLanguage(c.language);
    const BrowserAuthPageTexts pages = strings.BrowserAuthPages();
    EXPECT_EQ(pages.language_tag, Q(c.tag));
    EXPECT_EQ(pages.right_to_left, c.right_to_left) << c.tag;
    EXPECT_EQ(pages.received_title, strings.Text("Autorisation reçue")) << c.tag;
    EXPECT_EQ(pages.denied_body, strings.Text("La connexion a été annulée dans le navigateur."));
    EXPECT_EQ(pages.invalid_body,
              strings.Text("La réponse de connexion du navigateur est invalide. Recommencez "
                           "depuis KivoVPN."));
  }
  // The loop compares two lookups of the same object, which would also agree if both had stayed
  // French. This line makes sure that the language really changes the page.
  EXPECT_NE(AppStrings::ForLanguage(AppLanguage::kEnglish).BrowserAuthPages().received_title,
            system.received_title);
}

TEST(AppStrings, ResolveLocaleAlwaysGivesAnOfferedLocale) {
  struct Case {
    // nullopt is a locale that could not be given at all, which is kept apart from a present but
    // unusable one such as "C"; both resolve to French.
    std::optional<std::string_view> locale;
    AppLocale expected;
  };
  // pt-PT resolves to pt with BR, the Portuguese that is offered. zh-HK names no script and gets
  // Hant from its region, while zh-Hans-HK keeps the script it names. The old code iw becomes he
  // and the general no becomes nb. Latin-script Serbian and nn have no match among the offered
  // languages and end at French.
  const Case cases[] = {
      {std::nullopt, {"fr", "", ""}},     {"C", {"fr", "", ""}},
      {"POSIX", {"fr", "", ""}},          {"en-US", {"en", "", ""}},
      {"pt-PT", {"pt", "", "BR"}},        {"zh-HK", {"zh", "Hant", ""}},
      {"zh-Hans-HK", {"zh", "Hans", ""}}, {"sr-Latn", {"fr", "", ""}},
      {"pa-Guru-PK", {"pa", "Guru", ""}}, {"iw-IL", {"he", "", ""}},
      {"nn-NO", {"fr", "", ""}},          {"no", {"nb", "", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppStrings::ResolveLocale(c.locale), c.expected)
        << (c.locale ? std::string(*c.locale) : "(none)");
  }
}

}  // namespace
}  // namespace kivovpn::app
