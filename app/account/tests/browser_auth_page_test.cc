/*
 * Compares the pages shown in the browser after a sign-in byte for byte with a document assembled
 * here. Document puts the expected language, direction, title and body into a fixed frame, and the
 * tests set its result against BrowserAuthPage for the default French texts and for hostile
 * right-to-left ones. A last test scans a finished page for stray white space around tags.
 */
#include "app/account/browser_auth_page.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::app {
namespace {

// Inserts its arguments as they are, so a caller must pass text that is already escaped. That
// keeps the escaping under test visible in the expected strings rather than repeated here.
std::string Document(std::string_view lang, std::string_view dir, std::string_view title,
                     std::string_view body) {
  return "<!doctype html><html lang=\"" + std::string(lang) + "\" dir=\"" + std::string(dir) +
         "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width,initial-scale=1\"><title>KivoVPN</title><style>" +
         std::string(kBrowserAuthPageStyle) +
         "</style></head><body><main><strong>KivoVPN</strong><h1>" + std::string(title) +
         "</h1><p>" + std::string(body) + "</p></main></body></html>";
}

TEST(BrowserAuthPage, FrenchDefaultsExactly) {
  const BrowserAuthPageTexts texts = DefaultBrowserAuthPageTexts();
  EXPECT_EQ(BrowserAuthPage(texts, BrowserAuthPageKind::kReceived),
            Document("fr", "ltr", "Autorisation reçue",
                     "Revenez dans KivoVPN pour terminer la connexion."));
  EXPECT_EQ(BrowserAuthPage(texts, BrowserAuthPageKind::kDenied),
            Document("fr", "ltr", "Autorisation refusée",
                     "La connexion a été annulée dans le navigateur."));
  EXPECT_EQ(BrowserAuthPage(texts, BrowserAuthPageKind::kInvalid),
            Document("fr", "ltr", "Demande invalide",
                     "La réponse de connexion du navigateur est invalide. Recommencez depuis "
                     "KivoVPN."));
}

TEST(BrowserAuthPage, RightToLeftAndEscaped) {
  // The quote in the language tag would end the lang attribute if it were copied raw, so it must
  // become &quot;. In the title, which is element text, the quotes stay as they are and just the
  // angle brackets and the ampersand are replaced.
  const BrowserAuthPageTexts texts{
      .language_tag = QStringLiteral("ar\"><x"),
      .right_to_left = true,
      .received_title = QStringLiteral("تم <استلام> & التفويض \"هنا\""),
      .received_body = QStringLiteral("عد إلى KivoVPN"),
      .denied_title = QStringLiteral("d"),
      .denied_body = QStringLiteral("d"),
      .invalid_title = QStringLiteral("i"),
      .invalid_body = QStringLiteral("<script>"),
  };
  EXPECT_EQ(BrowserAuthPage(texts, BrowserAuthPageKind::kReceived),
            Document("ar&quot;&gt;&lt;x", "rtl", "تم &lt;استلام&gt; &amp; التفويض \"هنا\"",
                     "عد إلى KivoVPN"));
  EXPECT_EQ(BrowserAuthPage(texts, BrowserAuthPageKind::kInvalid),
            Document("ar&quot;&gt;&lt;x", "rtl", "i", "&lt;script&gt;"));
  // The texts of a right-to-left language of the catalogue.
  const std::string arabic =
      BrowserAuthPage(AppStrings::ForLanguage(AppLanguage::kArabic).BrowserAuthPages(),
                      BrowserAuthPageKind::kDenied);
  EXPECT_TRUE(arabic.starts_with("<!doctype html><html lang=\"ar\" dir=\"rtl\"><head>")) << arabic;
}

TEST(BrowserAuthPage, NoWhiteSpaceBetweenTags) {
  const std::string page =
      BrowserAuthPage(DefaultBrowserAuthPageTexts(), BrowserAuthPageKind::kInvalid);
  // The search covers the whole page, style sheet included, so a CSS rule written with a space
  // after a > fails here as well.
  for (const std::string_view gap : {"> ", " <", ">\n", "\n<", ">\t"}) {
    EXPECT_EQ(page.find(gap), std::string::npos) << gap;
  }
}

}  // namespace
}  // namespace kivovpn::app
