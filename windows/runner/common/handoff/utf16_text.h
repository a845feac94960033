// UTF-16 text of the lease (the service command line) from the programs' UTF-8 text, converted
// strictly so that a malformed path never compares equal to anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivovpn_handoff {

// The same characters in UTF-16; empty when the bytes are not well-formed UTF-8 (overlong forms,
// surrogates, values above U+10FFFF, stray or missing continuation bytes).
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

}  // namespace kivovpn_handoff
