/*
 * Turns the text of an os-release file into a name and a version id. ParseOsRelease cuts the text
 * into lines, picks the two keys it knows, and sends the right-hand side through UnquoteValue and
 * then IsAcceptableValue. A line that fails either check is skipped without ending the parse.
 */
#include <string_view>

#include "windows/runner/platform/core/os_info.h"

namespace kivovpn::platform {
namespace {

// The value of one line's right-hand side, unquoted; false when it is malformed.
bool UnquoteValue(std::string_view raw, std::string& value) {
  value.clear();
  if (raw.empty()) return true;
  const char quote = raw.front();
  if (quote != '"' && quote != '\'') {
    // A bare value is one word of safe characters.
    for (const char c : raw) {
      if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == '$' || c == '`') {
        return false;
      }
    }
    value.assign(raw);
    return true;
  }
  // A lone quote is its own first and last character, so only the size test refuses it.
  if (raw.size() < 2 || raw.back() != quote) return false;
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == quote) return false;
    // Inside double quotes a backslash makes the next character literal, so a\"b yields a"b;
    // inside single quotes it is an ordinary character.
    if (quote == '"' && c == '\\') {
      if (i + 1 >= inner.size()) return false;
      c = inner[++i];
    } else if (quote == '"' && (c == '$' || c == '`')) {
      return false;
    }
    value.push_back(c);
  }
  return true;
}

bool IsAcceptableValue(std::string_view value) {
  if (value.size() > kMaxOsReleaseValue) return false;
  // Bytes from 0x80 up pass, so UTF-8 names are kept.
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace

OsRelease ParseOsRelease(std::span<const uint8_t> text) {
  OsRelease release;
  const std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    // On a last line without a newline this lands one past the size, which ends the loop.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    std::string* target = key == "NAME" ? &release.name
                          : key == "VERSION_ID" ? &release.version_id
                                                : nullptr;
    if (target == nullptr) continue;
    std::string value;
    // A repeated key replaces the earlier value, but only when the new one passes both checks.
    if (UnquoteValue(line.substr(equals + 1), value) && IsAcceptableValue(value)) {
      *target = std::move(value);
    }
  }
  return release;
}

}  // namespace kivovpn::platform
