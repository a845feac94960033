/*
 * Loads a small QML screen into a real engine and checks that its properties follow the
 * application's language. A test changes that language by setting a choice, or by altering the
 * simulated desktop locale and sending a locale change event. It then reads the values back from
 * the root object, so the whole path from Texts through the bindings is exercised.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <exception>
#include <memory>
#include <ostream>
#include <vector>

#include "app/texts/app_date_time.h"
#include "app/texts/engine_texts.h"
#include "app/ui/module/app_qml_module.h"

// GoogleTest finds PrintTo by argument-dependent lookup, so it must be in QString's own namespace,
// which these macros open when Qt is built inside one.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace kivovpn::app {
namespace {

// One application serves every test in the process, created on first use and never deleted.
QGuiApplication& TestApplication() {
  static QGuiApplication* application = [] {
    // Qt picks its platform plugin while the application is constructed, so the variable must be
    // set first. "offscreen" lets the test run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QGuiApplication keeps a reference to argc and uses argv for its whole life, so these are
    // static.
    static int argc = 1;
    static char name[] = "app-texts-qml-test";
    static char* argv[] = {name, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  return *application;
}

// In "Texts.language, Texts.countryName(...)" the comma yields the second value. Reading
// Texts.language first makes the binding depend on it, so it runs again on a language switch; the
// method call alone gives QML no property to watch. The argument " de" has a space and small
// letters, yet must find the country.
constexpr char kScreen[] = R"(
import QtQuick
import KivoVpn.App
Item {
  property string connection: qsTr("Connexion")
  property string signingIn: qsTr("Connexion…")
  property string country: Texts.language, Texts.countryName(" de")
  property bool rightToLeft: Texts.rightToLeft
  property int direction: Texts.direction
  property string tag: Texts.languageTag
  property string devices: Texts.fill(qsTr("Appareils : {count} / {limit}"), {count: 2, limit: 5})
  property bool matches: Texts.countryMatches("DE", "germ")
  property string servers: Texts.language, Texts.serverCount(12)
  property string systemName: Texts.language, Texts.languageName("system")
  property var languages: Texts.sortedLanguages()
  property string flag: Texts.flagCountryCode("pt_BR")
}
)";

// One engine with the texts registered and the screen above loaded, the desktop's language
// read from `platform_locale`.
struct Screen {
  explicit Screen(std::shared_ptr<QString> platform_locale) {
    // The module has to be registered before the component is created, because the screen imports
    // KivoVpn.App.
    ui::RegisterAppQmlModule();
    // The locale callback shares ownership of the string and reads it at each call, so a test can
    // change the desktop language after construction.
    texts = ProvideTexts(
        engine, [this](std::exception_ptr) { ++failures; },
        [platform_locale] { return *platform_locale; });
    QQmlComponent component(&engine);
    component.setData(kScreen, QUrl(QStringLiteral("qrc:/Screen.qml")));
    root.reset(component.create());
    // ADD_FAILURE does not leave the constructor, so each test still asserts root before reading
    // from it.
    if (!root) ADD_FAILURE() << component.errorString().toStdString();
  }
  QVariant Read(const char* property) const { return root->property(property); }
  QString Text(const char* property) const { return Read(property).toString(); }

  QGuiApplication& application = TestApplication();  // before the engine
  QQmlEngine engine;
  Texts* texts = nullptr;
  // Declared after the engine, so it is destroyed before it: QML objects must not outlive their
  // engine.
  std::unique_ptr<QObject> root;
  int failures = 0;
};

// To the application itself, or to one of its objects (where the platform may send it).
void ReportLocaleChange(QObject* receiver = QCoreApplication::instance()) {
  // sendEvent delivers synchronously, so the event can live on the stack and its handlers have run
  // by the time this function returns.
  QEvent change(QEvent::LocaleChange);
  QCoreApplication::sendEvent(receiver, &change);
}

TEST(Texts, QsTrReadsTheChosenLanguageAfterASwitch) {
  Screen screen(std::make_shared<QString>(QStringLiteral("C")));
  ASSERT_TRUE(screen.root);
  int changes = 0;
  QObject::connect(screen.texts, &Texts::languageChanged, [&] { ++changes; });
  EXPECT_EQ(screen.texts->language(), AppLanguage::kFrench);
  EXPECT_EQ(screen.Text("connection"), "Connexion");
  EXPECT_EQ(screen.Text("country"), "Allemagne");
  EXPECT_EQ(screen.Text("devices"), "Appareils : 2 / 5");

  screen.texts->SetLanguageChoice(AppLanguage::kEnglish);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(screen.Text("connection"), "Connection");
  EXPECT_EQ(screen.Text("signingIn"), "Signing in…");
  EXPECT_EQ(screen.Text("devices"), "Devices: 2 / 5");
  EXPECT_EQ(screen.Text("country"), "Germany");
  EXPECT_EQ(screen.Text("tag"), "en");
  // Compared with what strings() returns, not with a fixed text, so a reworded translation does
  // not break the test.
  EXPECT_EQ(screen.Text("servers"), screen.texts->strings().ServerCount(12));
  EXPECT_EQ(screen.Text("systemName"), screen.texts->strings().Text("Système"));
  // Any context: C++ code and every QML file go through the same catalogue.
  EXPECT_EQ(QCoreApplication::translate("SettingsPage", "Connexion rapide"), "Quick connect");

  // The same language again changes nothing.
  screen.texts->SetLanguageChoice(AppLanguage::kEnglish);
  // The count staying at 1 shows that no second signal was sent.
  EXPECT_EQ(changes, 1);
  screen.texts->SetLanguageChoice(AppLanguage::kFrench);
  EXPECT_EQ(screen.Text("connection"), "Connexion");
  EXPECT_EQ(screen.failures, 0);
}

TEST(Texts, TheSystemChoiceFollowsTheDesktopsLanguage) {
  auto platform_locale = std::make_shared<QString>(QStringLiteral("en-US"));
  Screen screen(platform_locale);
  ASSERT_TRUE(screen.root);
  EXPECT_EQ(screen.texts->choice(), AppLanguage::kSystem);
  EXPECT_EQ(screen.Text("connection"), "Connection");
  EXPECT_FALSE(screen.Read("rightToLeft").toBool());

  struct Step {
    const char* platform_locale;
    AppLanguage expected;
    const char* tag;
    bool right_to_left;
  };
  // The order matters, as each step starts from the previous language. French for "pa-PK" follows
  // Chinese, and "C" follows Hebrew, so both fallbacks must really change the tag, and the second
  // must also turn the direction back.
  const Step steps[] = {
      {"ar-EG", AppLanguage::kArabic, "ar", true},
      {"zh-HK", AppLanguage::kTraditionalChinese, "zh-Hant", false},
      {"pa-PK", AppLanguage::kFrench, "fr", false},
      {"he-IL", AppLanguage::kHebrew, "he", true},
      {"C", AppLanguage::kFrench, "fr", false},
  };
  for (const Step& step : steps) {
    *platform_locale = QString::fromUtf8(step.platform_locale);
    // The string is changed first, because the new locale is looked up in response to the event.
    ReportLocaleChange();
    EXPECT_EQ(screen.texts->language(), step.expected) << step.platform_locale;
    EXPECT_EQ(screen.Text("tag"), step.tag);
    EXPECT_EQ(screen.Read("rightToLeft").toBool(), step.right_to_left) << step.platform_locale;
    EXPECT_EQ(screen.Read("direction").toInt(),
              step.right_to_left ? Qt::RightToLeft : Qt::LeftToRight);
  }
  // The screen shows the desktop language's texts (French while Arabic has no catalogue).
  *platform_locale = QStringLiteral("ar");
  // The last step left the language at French, so Arabic can only come from this event, sent to
  // the root item instead of the application.
  ReportLocaleChange(screen.root.get());
  EXPECT_EQ(screen.texts->language(), AppLanguage::kArabic);
  EXPECT_EQ(screen.Text("connection"),
            AppStrings::ForLanguage(AppLanguage::kArabic).Text("Connexion"));

  // A language the user chose stays whatever the desktop does.
  screen.texts->SetLanguageChoice(AppLanguage::kEnglish);
  *platform_locale = QStringLiteral("de-DE");
  ReportLocaleChange();
  EXPECT_EQ(screen.texts->language(), AppLanguage::kEnglish);
  screen.texts->SetLanguageChoice(AppLanguage::kSystem);
  // No event follows the return to the system choice: the desktop's move to German, made while
  // English was chosen, must be picked up here.
  EXPECT_EQ(screen.texts->language(), AppLanguage::kGerman);
}

TEST(Texts, TheSingletonOffersListsFlagsAndDates) {
  Screen screen(std::make_shared<QString>(QStringLiteral("pt-BR")));
  ASSERT_TRUE(screen.root);
  // The language is Portuguese, where DE is "Alemanha", so "germ" has to match a name other than
  // the displayed one.
  EXPECT_TRUE(screen.Read("matches").toBool());
  EXPECT_EQ(screen.Text("flag"), "BR");
  const QStringList languages = screen.Read("languages").toStringList();
  ASSERT_EQ(languages.size(), 71);
  EXPECT_EQ(languages.front(), "system");
  EXPECT_EQ(languages[1], "az");
  EXPECT_EQ(languages.back(), "ko");

  const QDateTime when = QDateTime::fromSecsSinceEpoch(1772698020);  // 2026-03-05 08:07 UTC
  const auto time_point = std::chrono::system_clock::from_time_t(1772698020);
  const AppLocale portuguese = *Locale(AppLanguage::kBrazilianPortuguese);
  // Both sides format the same instant, so the check does not depend on the machine's time zone.
  // The flag selects the accessible form when true and the plain date and time when false.
  EXPECT_EQ(screen.texts->dateTime(when, true).toStdString(),
            FormatAppDateTime(time_point, portuguese, DateTimeDetail::kAccessible));
  EXPECT_EQ(screen.texts->dateTime(when, false).toStdString(),
            FormatAppDateTime(time_point, portuguese, DateTimeDetail::kDateAndTime));
  EXPECT_EQ(screen.texts->mediumDate(when).toStdString(),
            FormatAppMediumDate(time_point, portuguese));
  // A fixed month name, since the comparisons above would still pass if both sides used the wrong
  // language.
  EXPECT_TRUE(screen.texts->dateTime(when, true).contains(QStringLiteral("março")));
}

}  // namespace
}  // namespace kivovpn::app
