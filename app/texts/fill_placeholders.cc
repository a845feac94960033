/*
 * Scans the text once into a new string, replaces a braced name with its value's string form when
 * the map holds that name, and copies all other characters one by one.
 */
#include "app/texts/fill_placeholders.h"

namespace kivovpn::app {
namespace {

bool IsNameCharacter(QChar c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_';
}

}  // namespace

QString FillPlaceholders(const QString& text, const QVariantMap& values) {
  QString out;
  out.reserve(text.size());
  qsizetype i = 0;
  while (i < text.size()) {
    if (text[i] == u'{') {
      qsizetype end = i + 1;
      while (end < text.size() && IsNameCharacter(text[end])) ++end;
      if (end > i + 1 && end < text.size() && text[end] == u'}') {
        auto it = values.constFind(text.sliced(i + 1, end - i - 1));
        if (it != values.constEnd()) {
          out.append(it->toString());
          i = end + 1;
          continue;
        }
      }
    }
    // Only the brace is copied after a failed match, so the scan resumes right behind it: in
    // "{{count}" the first brace stays and "{count}" is still filled.
    out.append(text[i]);
    ++i;
  }
  return out;
}

}  // namespace kivovpn::app
