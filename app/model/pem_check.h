// The strict check of the PEM texts an OpenVPN activation carries (certificate, CA certificates,
// tls-crypt-v2 client key) before anything hands them to the tunnel.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivovpn::app {

enum class PemBlockCount { kExactlyOne, kOneOrMore };

// True when `text` is non-empty, at most `max_bytes` long, free of NUL and of any CR that is not
// part of a CR LF, and holds `count` blocks labelled `label`: a BEGIN line, body lines of 1 to 129
// base64 characters that together decode to at least one byte, an END line, and only empty lines
// between and after the blocks. Never throws.
bool IsStrictPemSequence(std::string_view text, PemBlockCount count, std::string_view label,
                         size_t max_bytes);

}  // namespace kivovpn::app
