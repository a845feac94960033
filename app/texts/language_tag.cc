#include "app/texts/language_tag.h"

#include <algorithm>
#include <span>
#include <vector>

namespace kivovpn::app {
namespace {

struct Replacement {
  std::string_view deprecated;
  std::string_view current;
};

// Retired codes that platforms still report, as the locale registry maps them.
constexpr Replacement kLanguageReplacements[] = {
    {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"},
};
constexpr Replacement kRegionReplacements[] = {
    {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"},
};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool AllAlpha(std::string_view s) { return std::all_of(s.begin(), s.end(), IsAlpha); }
bool AllDigit(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }
bool AllAlnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlpha(c) || IsDigit(c); });
}

// ASCII only: the tag's letters are ASCII by definition, and the user's locale must not bend
// them (the Turkish dotless i).
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Replaced(std::string code, std::span<const Replacement> table) {
  for (const Replacement& r : table) {
    if (code == r.deprecated) return std::string(r.current);
  }
  return code;
}

std::vector<std::string_view> Subtags(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '_') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

std::optional<LanguageTag> ParseLanguageTag(std::string_view text) {
  const std::vector<std::string_view> parts = Subtags(text);
  for (std::string_view part : parts) {
    if (part.empty() || part.size() > 8 || !AllAlnum(part)) return std::nullopt;
  }
  // A language of two or three letters: a single letter is a private-use or legacy prefix, and
  // the registry holds no longer language codes.
  const std::string_view first = parts[0];
  if (!AllAlpha(first) || first.size() < 2 || first.size() > 3) return std::nullopt;

  LanguageTag tag;
  tag.language = Lower(first);
  size_t i = 1;
  // Extended language subtags: the first one is the language itself ("zh-yue" is "yue").
  {
    for (size_t n = 0; n < 3 && i < parts.size() && parts[i].size() == 3 && AllAlpha(parts[i]);
         ++n, ++i) {
      if (n == 0) tag.language = Lower(parts[i]);
    }
  }
  if (i < parts.size() && parts[i].size() == 4 && AllAlpha(parts[i])) {
    tag.script = Lower(parts[i]);
    tag.script[0] = static_cast<char>(tag.script[0] - 'a' + 'A');
    ++i;
  }
  if (i < parts.size() && ((parts[i].size() == 2 && AllAlpha(parts[i])) ||
                           (parts[i].size() == 3 && AllDigit(parts[i])))) {
    tag.region = Upper(parts[i]);
    ++i;
  }
  tag.language = Replaced(std::move(tag.language), kLanguageReplacements);
  tag.region = Replaced(std::move(tag.region), kRegionReplacements);
  return tag;
}

}  // namespace kivovpn::app
