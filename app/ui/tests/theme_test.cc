// The theme as QML reads it: the palette of the mode and the desktop's scheme, the fonts and
// styles of the interface language, the text scale, and the singletons under their import.
#include "app/ui/theme.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <memory>

#include "app/ui/engine_look.h"
#include "app/ui/module/app_qml_module.h"
#include "app/ui/testing/fake_system_color_scheme.h"
#include "app/ui/ui_environment.h"

namespace kivovpn::app::ui {
namespace {

// QFont keeps letter spacing in 64ths of a pixel.
constexpr double kSpacingStep = 1.0 / 64;

void RequireApplication() {
  // Static because QGuiApplication keeps a reference to argc and the argv pointers for as long as
  // it lives.
  static int argc = 1;
  static char name[] = "app_ui_theme_test";
  static char* argv[] = {name, nullptr};
  // The platform plugin is picked while the application is constructed, so this has to come first;
  // offscreen needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never destroyed: Qt's own globals may be gone by the time statics are torn down.
  static QGuiApplication* application = new QGuiApplication(argc, argv);
  (void)application;
}

class ThemeTest : public ::testing::Test {
 protected:
  void SetUp() override { RequireApplication(); }

  // Declared before theme_, which keeps references to both: members are destroyed in reverse
  // order, so the theme goes first.
  testing::FakeSystemColorScheme scheme_;
  UiEnvironment environment_;
  Theme theme_{scheme_, environment_};
};

TEST_F(ThemeTest, BrightnessFollowsTheModeAndTheDesktopUnderSystem) {
  struct Case {
    Theme::Mode mode;
    bool desktop_dark;
    Brightness expected;
  };
  const Case cases[] = {
      {Theme::Mode::Light, false, Brightness::kLight},
      {Theme::Mode::Light, true, Brightness::kLight},
      {Theme::Mode::Dark, false, Brightness::kDark},
      {Theme::Mode::Dark, true, Brightness::kDark},
      {Theme::Mode::System, false, Brightness::kLight},
      {Theme::Mode::System, true, Brightness::kDark},
  };
  // One theme goes through all rows, so each row also starts from the mode and scheme the last one
  // left.
  for (const Case& c : cases) {
    scheme_.SetDark(c.desktop_dark);
    theme_.setMode(c.mode);
    // The mode appears as its number: Light is 0, Dark 1 and System 2, so the last row reads "2
    // desktop dark".
    const std::string label =
        std::to_string(static_cast<int>(c.mode)) + (c.desktop_dark ? " desktop dark" : "");
    ASSERT_EQ(theme_.brightness(), c.expected) << label;
    const bool dark = c.expected == Brightness::kDark;
    // Colours typed from the design's table.
    EXPECT_EQ(theme_.background(), QColor::fromRgba(dark ? 0xFF101820 : 0xFFF3EFE6)) << label;
    EXPECT_EQ(theme_.surface(), QColor::fromRgba(dark ? 0xFF172129 : 0xFFFAF8F3)) << label;
    EXPECT_EQ(theme_.text(), QColor::fromRgba(dark ? 0xFFF3EFE6 : 0xFF101820)) << label;
    EXPECT_EQ(theme_.primary(), QColor::fromRgba(dark ? 0xFFF4C95D : 0xFF101820)) << label;
    EXPECT_EQ(theme_.lowestContainer(), QColor::fromRgba(dark ? 0xFF121C23 : 0xFFFFFFFF)) << label;
    EXPECT_EQ(theme_.success(), QColor::fromRgba(dark ? 0xFF66D9AA : 0xFF126B4D)) << label;
    EXPECT_EQ(theme_.warning(), QColor::fromRgba(dark ? 0xFFFFBE70 : 0xFF9A4C00)) << label;
    EXPECT_EQ(theme_.progress(), QColor::fromRgba(dark ? 0xFFF4C95D : 0xFF101820)) << label;
    EXPECT_EQ(theme_.accent(), QColor::fromRgba(0xFFF4C95D)) << label;
    // QColor stores alpha as an integer, so an opacity comes back slightly rounded; hence the
    // tolerance.
    EXPECT_NEAR(theme_.disabledAccent().alphaF(), dark ? 0.18 : 0.30, 0.002) << label;
    EXPECT_EQ(theme_.disabledAccent().rgb(), QColor::fromRgba(0xFFF4C95D).rgb()) << label;
    EXPECT_NEAR(theme_.disabledText().alphaF(), 0.55, 0.002) << label;
    EXPECT_NEAR(theme_.focus().alphaF(), 0.16, 0.002) << label;
  }
}

TEST_F(ThemeTest, OnlyAChangeOfTheLookInForceIsAnnounced) {
  int changes = 0;
  QObject::connect(&theme_, &Theme::paletteChanged, [&changes] { ++changes; });
  scheme_.SetDark(true);  // the mode is light: nothing to repaint
  EXPECT_EQ(changes, 0);
  // The desktop is already dark, so leaving Light for System turns the brightness from light to
  // dark, and setMode announces it.
  theme_.setMode(Theme::Mode::System);
  EXPECT_EQ(changes, 1);
  // The mode stays System here; the announcement comes from the scheme's Changed signal.
  scheme_.SetDark(false);
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(theme_.dark());
  theme_.setMode(Theme::Mode::Light);  // light before and after
  EXPECT_EQ(changes, 2);
}

TEST_F(ThemeTest, TheLanguageSetsTheFallbackFontsAndTheStyles) {
  struct Case {
    std::optional<AppLocale> locale;
    QStringList fallback;
    double headline_spacing;
    double heading_height;
  };
  // The first row gives a region without a script and the second a script without a region, so
  // either one alone must select the right Chinese fonts. No locale gives the same result as
  // French.
  const Case cases[] = {
      {AppLocale{"zh", "", "TW"},
       {"Segoe UI", "Microsoft JhengHei UI", "Microsoft JhengHei", "Arial"},
       0,
       1.25},
      {AppLocale{"zh", "Hans", ""},
       {"Segoe UI", "Microsoft YaHei UI", "Microsoft YaHei", "Arial"},
       0,
       1.25},
      {AppLocale{"fr", "", ""}, {"Segoe UI", "Arial"}, -2.2, 1.08},
      {std::nullopt, {"Segoe UI", "Arial"}, -2.2, 1.08},
  };
  for (const Case& c : cases) {
    // Substitutes for a family are process-wide and pile up unless removed, so the French row
    // after the Chinese ones also shows that their fonts are gone.
    theme_.SetLocale(c.locale);
    const std::string label = c.locale ? std::string(c.locale->language) : "none";
    // Whatever asks for the family by name (Qt keeps substitutes in lower case), and the styles
    // themselves.
    QStringList lowered;
    for (const QString& font : c.fallback) lowered.append(font.toLower());
    EXPECT_EQ(QFont::substitutes("Archivo"), lowered) << label;
    EXPECT_EQ(theme_.fontFallback(), c.fallback) << label;
    const QFont headline = theme_.headlineLarge()->font();
    EXPECT_EQ(headline.families(), QStringList{"Archivo"} + c.fallback) << label;
    EXPECT_EQ(headline.pixelSize(), 52) << label;
    EXPECT_EQ(headline.weight(), QFont::Bold) << label;
    // A spacing of -2.2 is -140.8 steps of 1/64, which cannot be stored exactly, so the result may
    // be off by less than one step.
    EXPECT_NEAR(headline.letterSpacing(), c.headline_spacing, kSpacingStep) << label;
    EXPECT_EQ(headline.letterSpacingType(), QFont::AbsoluteSpacing) << label;
    EXPECT_DOUBLE_EQ(theme_.headingHeight(), c.heading_height) << label;
    EXPECT_DOUBLE_EQ(theme_.Tracking(-0.8), c.headline_spacing == 0 ? 0 : -0.8) << label;
  }
}

TEST_F(ThemeTest, TheTextScaleScalesSizesAndSpacing) {
  // The expected values are the DPI over 96: 144 gives 1.5, while 72 would give 0.75 and is raised
  // to 1.
  EXPECT_EQ(UiEnvironment::TextScaleForDpi(96), 1.0);
  EXPECT_EQ(UiEnvironment::TextScaleForDpi(72), 1.0);  // never below the design
  EXPECT_EQ(UiEnvironment::TextScaleForDpi(144), 1.5);
  theme_.SetLocale(AppLocale{"en", "", ""});
  environment_.setTextScale(1.5);
  const QFont headline = theme_.headlineLarge()->font();
  // 52 × 1.5 = 78, and the spacing follows with -2.2 × 1.5 = -3.3.
  EXPECT_EQ(headline.pixelSize(), 78);
  EXPECT_NEAR(headline.letterSpacing(), -3.3, kSpacingStep);
  EXPECT_EQ(theme_.bodyLarge()->font().pixelSize(), 23);  // 22.5, rounded
  // This 1.5 is the style's own line height, which is passed on unscaled; it only happens to equal
  // the text scale.
  EXPECT_DOUBLE_EQ(theme_.bodyLarge()->lineHeight(), 1.5);
  EXPECT_EQ(theme_.smallText()->font().pixelSize(), 18);
  EXPECT_EQ(theme_.chipLabel()->font().weight(), QFont::DemiBold);
  // A scale under 1 is held at 1, and the styles follow it down from 78 to 52.
  environment_.setTextScale(0.5);
  EXPECT_EQ(environment_.textScale(), 1.0);
  EXPECT_EQ(theme_.headlineLarge()->font().pixelSize(), 52);
}

TEST_F(ThemeTest, QmlReadsTheSingletonsUnderTheirImport) {
  QQmlEngine engine;
  RegisterAppQmlModule();
  ProvideLook(engine, theme_, environment_);
  QQmlComponent component(&engine);
  // titleTracking calls a function that is itself a property, so the binding depends on
  // localeChanged and is evaluated again when the language changes.
  component.setData(R"(
      import QtQuick
      import KivoVpn.App
      QtObject {
          property real titleTracking: Theme.tracking(-1.1)
          property bool tracked: Theme.tracked
          property real headingHeight: Theme.headingHeight
          property color background: Theme.background
          property real headlineSize: Theme.headlineLarge.font.pixelSize
          property real scale: Environment.textScale
          property bool reducedMotion: Environment.reducedMotion
          property bool systemMode: Theme.mode === Theme.System
      })",
                    QUrl("qrc:/theme_test.qml"));
  // create() returns null when the text fails to load and otherwise hands ownership to the caller;
  // being declared after the engine, the object is destroyed before it.
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(object) << component.errorString().toStdString();
  EXPECT_DOUBLE_EQ(object->property("titleTracking").toDouble(), -1.1);
  EXPECT_TRUE(object->property("tracked").toBool());
  EXPECT_DOUBLE_EQ(object->property("headingHeight").toDouble(), 1.08);
  EXPECT_EQ(object->property("background").value<QColor>(), QColor::fromRgba(0xFFF3EFE6));
  EXPECT_EQ(object->property("headlineSize").toDouble(), 52);
  EXPECT_EQ(object->property("scale").toDouble(), 1.0);
  EXPECT_FALSE(object->property("reducedMotion").toBool());
  EXPECT_FALSE(object->property("systemMode").toBool());

  // Bindings follow the language, the mode and the environment.
  theme_.SetLocale(AppLocale{"ar", "", ""});
  // The desktop is still light, so this alone keeps the light palette; the dark background arrives
  // with SetDark on the next line.
  theme_.setMode(Theme::Mode::System);
  scheme_.SetDark(true);
  environment_.setTextScale(2);
  environment_.setReducedMotion(true);
  EXPECT_DOUBLE_EQ(object->property("headingHeight").toDouble(), 1.25);
  EXPECT_EQ(object->property("titleTracking").toDouble(), 0.0);
  EXPECT_FALSE(object->property("tracked").toBool());
  EXPECT_EQ(object->property("background").value<QColor>(), QColor::fromRgba(0xFF101820));
  EXPECT_EQ(object->property("headlineSize").toDouble(), 104);
  EXPECT_EQ(object->property("scale").toDouble(), 2.0);
  EXPECT_TRUE(object->property("reducedMotion").toBool());
  EXPECT_TRUE(object->property("systemMode").toBool());
  // Back to a tracked language: the binding must return from the zero function to the one that
  // passes the spacing through.
  theme_.SetLocale(AppLocale{"de", "", ""});
  EXPECT_DOUBLE_EQ(object->property("titleTracking").toDouble(), -1.1);
  EXPECT_TRUE(object->property("tracked").toBool());
}

// No fixture here, as its theme would live until after the engine is gone. The inner block
// destroys theme, environment and scheme in turn while the engine stays, and the component is
// loaded only afterwards.
TEST(ThemeLifetime, AnEngineOutlivingTheLookHandsOutNoSingleton) {
  RequireApplication();
  QQmlEngine engine;
  {
    testing::FakeSystemColorScheme scheme;
    UiEnvironment environment;
    Theme theme(scheme, environment);
    RegisterAppQmlModule();
    ProvideLook(engine, theme, environment);
  }
  QQmlComponent component(&engine);
  component.setData(R"(
      import QtQuick
      import KivoVpn.App
      QtObject {
          property bool hasTheme: Theme.headingHeight !== undefined
          property bool hasEnvironment: Environment.textScale !== undefined
      })",
                    QUrl("qrc:/theme_lifetime_test.qml"));
  std::unique_ptr<QObject> object(component.create());
  // Loading must still succeed: a missing look shows in the values, not as a load error.
  ASSERT_TRUE(object) << component.errorString().toStdString();
  EXPECT_FALSE(object->property("hasTheme").toBool());
  EXPECT_FALSE(object->property("hasEnvironment").toBool());
}

}  // namespace
}  // namespace kivovpn::app::ui
