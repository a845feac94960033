/*
 * Builds the complete HTML page the browser shows at the end of a sign-in, as one UTF-8 string
 * with its style inline. The kind selects a title and body from the given texts, and these and the
 * language tag are escaped for the place they go into.
 */
#include "app/account/browser_auth_page.h"

#include <QByteArray>

namespace kivovpn::app {
namespace {

// Works in one pass, so the ampersands it adds aren't escaped again, and UTF-8 bytes outside ASCII
// pass unchanged. For a<"b" the text form is a&lt;"b" and the attribute form a&lt;&quot;b&quot;.
// Apostrophes stay as they are, so attribute values must stand in double quotes.
std::string Escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quote ? "&quot;" : "\"";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

std::string EscapeHtmlAttribute(std::string_view text) { return Escape(text, true); }
std::string EscapeHtmlText(std::string_view text) { return Escape(text, false); }

BrowserAuthPageTexts DefaultBrowserAuthPageTexts() {
  return AppStrings::ForLanguage(AppLanguage::kFrench).BrowserAuthPages();
}

std::string BrowserAuthPage(const BrowserAuthPageTexts& texts, BrowserAuthPageKind kind) {
  // The invalid texts are the starting choice, so a kind not matched below shows them.
  const QString* title = &texts.invalid_title;
  const QString* body = &texts.invalid_body;
  if (kind == BrowserAuthPageKind::kReceived) {
    title = &texts.received_title;
    body = &texts.received_body;
  } else if (kind == BrowserAuthPageKind::kDenied) {
    title = &texts.denied_title;
    body = &texts.denied_body;
  }
  std::string page = "<!doctype html><html lang=\"";
  page += EscapeHtmlAttribute(Utf8(texts.language_tag));
  page += texts.right_to_left ? "\" dir=\"rtl\">" : "\" dir=\"ltr\">";
  page +=
      "<head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>KivoVPN</title><style>";
  // Added unescaped, because browsers don't decode entities inside a style element.
  page += kBrowserAuthPageStyle;
  page += "</style></head><body><main><strong>KivoVPN</strong><h1>";
  page += EscapeHtmlText(Utf8(*title));
  page += "</h1><p>";
  page += EscapeHtmlText(Utf8(*body));
  page += "</p></main></body></html>";
  return page;
}

}  // namespace kivovpn::app
