// The three small pages the sign-in's loopback server shows in the browser (received, denied,
// invalid): one HTML document each, in the language of the texts, without scripts or outside
// resources.
#pragma once

#include <string>
#include <string_view>

#include "app/texts/app_strings.h"

namespace kivovpn::app {

enum class BrowserAuthPageKind { kReceived, kDenied, kInvalid };

// A centred card of at most 540 pixels with a rounded border, light or dark after the system.
inline constexpr std::string_view kBrowserAuthPageStyle =
    ":root{color-scheme:light dark}"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "font-family:system-ui,sans-serif;background:#f3f4f6;color:#1b1d21}"
    "main{box-sizing:border-box;max-width:540px;width:100%;margin:24px;padding:32px;"
    "border:1px solid #d3d7dd;border-radius:14px;background:#fff}"
    "strong{display:block;margin-bottom:16px;font-size:1.05em}"
    "h1{margin:0 0 12px;font-size:1.4em}p{margin:0;line-height:1.5}"
    "@media (prefers-color-scheme:dark){body{background:#15171b;color:#e7e9ec}"
    "main{background:#1f2228;border-color:#3a3f47}}";

// The texts the attempt starts with, until the controller sets those of the current language.
BrowserAuthPageTexts DefaultBrowserAuthPageTexts();

// The document's bytes (UTF-8): the language tag escaped for an attribute, title and body for
// element text.
std::string BrowserAuthPage(const BrowserAuthPageTexts& texts, BrowserAuthPageKind kind);

// "&", "<", ">" and the double quote as entities.
std::string EscapeHtmlAttribute(std::string_view text);
// "&", "<" and ">" as entities.
std::string EscapeHtmlText(std::string_view text);

}  // namespace kivovpn::app
