// Strict conversion of outside 8-bit text into the programs' native text. The native ("wide") text
// of this build is UTF-8 in std::string, because its callers build file paths and names from it.
#pragma once

#include <string>
#include <string_view>

namespace kivovpn::integrity {

inline constexpr size_t kMaxUtf8ToWideBytes = 32000;

// Well-formed UTF-8 as the Unicode standard defines it: no overlong forms, surrogates, values
// above U+10FFFF, stray or missing continuation bytes. Any length; NUL bytes are allowed.
bool IsWellFormedUtf8(std::string_view text);

// The same characters as validated native text; empty when the length is outside
// 1..kMaxUtf8ToWideBytes, a NUL byte occurs, or the bytes are not well-formed UTF-8 (overlong
// forms, surrogates, values above U+10FFFF, stray or missing continuation bytes).
std::string Utf8ToWide(std::string_view bytes);

}  // namespace kivovpn::integrity
