// Every catalogue value is drawn without a missing-glyph box: laid out with the theme's fonts for
// its language, fontconfig's fallbacks included, as the screens lay it out.
#include <gtest/gtest.h>

#include <QGlyphRun>
#include <QGuiApplication>
#include <QTextLayout>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "app/texts/app_language.h"
#include "app/ui/testing/fake_system_color_scheme.h"
#include "app/ui/theme.h"
#include "app/ui/ui_environment.h"

namespace kivovpn::app::ui {
namespace {

void RequireApplication() {
  static int argc = 1;
  static char name[] = "catalogue_glyphs_ui_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* application = new QGuiApplication(argc, argv);
  (void)application;
}

// The glyph runs of `text` set on one line in `font`; true when one holds glyph 0.
bool HasMissingGlyph(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(100000);
  layout.endLayout();
  for (const QGlyphRun& run : layout.glyphRuns()) {
    for (quint32 glyph : run.glyphIndexes()) {
      if (glyph == 0) return true;
    }
  }
  return false;
}

TEST(CatalogueGlyphs, EveryValueOfEveryCatalogueHasAGlyphForEachCharacter) {
  RequireApplication();
  testing::FakeSystemColorScheme scheme;
  UiEnvironment environment;
  Theme theme(scheme, environment);
  int catalogues = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KIVOVPN_CATALOGUE_FOLDER)) {
    const std::string code = entry.path().stem().string();
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    const auto catalogue = nlohmann::ordered_json::parse(content);
    theme.SetLocale(Locale(FromStorage(code)));
    // The body and the bold headings: a fallback face may lack one weight's glyphs.
    const QFont fonts[] = {theme.bodyLarge()->font(), theme.headlineSmall()->font()};
    int missing = 0;
    for (const auto& member : catalogue.items()) {
      const std::string value = member.value().get<std::string>();
      const QString text = QString::fromStdString(value);
      for (const QFont& font : fonts) {
        if (HasMissingGlyph(text, font)) {
          ++missing;
          ADD_FAILURE() << code << ": a glyph is missing in \"" << value << "\" ("
                        << font.families().join(", ").toStdString() << ", weight " << font.weight()
                        << ")";
          break;
        }
      }
      if (missing >= 5) break;  // enough to tell a missing font from a stray character
    }
    ++catalogues;
  }
  EXPECT_GE(catalogues, 2);
}

TEST(CatalogueGlyphs, ACharacterNoFontHasIsCaught) {
  RequireApplication();
  // U+0378 is unassigned: no face draws it, so the layout falls to glyph 0.
  EXPECT_TRUE(HasMissingGlyph(QString::fromUtf8("Connexion \xCD\xB8"), QFont("Arial")));
  EXPECT_FALSE(HasMissingGlyph(QString::fromUtf8("Connexion"), QFont("Arial")));
}

}  // namespace
}  // namespace kivovpn::app::ui
