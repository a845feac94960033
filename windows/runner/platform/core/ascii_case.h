// ASCII letters and digits as the programs' names, keys and numbers use them: the one digit
// test, lower- and upper-casing, trimming white space and case-insensitive comparison (INF keys,
// hardware ids, program names, URL schemes, country codes).
#pragma once

#include <string>
#include <string_view>

namespace kivovpn::platform {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string LowerAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = LowerAscii(c);
  return lowered;
}

constexpr char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string UpperAscii(std::string_view text) {
  std::string raised(text);
  for (char& c : raised) c = UpperAscii(c);
  return raised;
}

// The text without the ASCII white space (space, tab, line feed, vertical tab, form feed,
// carriage return) at either end.
constexpr std::string_view TrimAsciiWhiteSpace(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace kivovpn::platform
