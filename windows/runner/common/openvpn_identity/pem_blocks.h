// Strict reading of PEM text (RFC 7468 boundaries, base64 body lines of at most 64 characters):
// blocks of one label and nothing else, no explanatory lines, no headers, no trailing spaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::openvpn {

enum class PemBlockCount { kOne, kSeveral };

// Non-empty, at most `max_size`, no NUL; every CR must be followed by LF and each CR LF becomes LF.
bool NormalizePemLineEnds(std::span<const uint8_t> text, size_t max_size,
                          platform::SecretBytes& normalized);

// The blocks labelled `label`, each as header, body lines and footer, each line ending in LF. Only
// empty lines may follow a footer; with kOne, exactly one block. The list is emptied first and is
// empty after a refusal.
bool ParsePemBlocks(std::span<const uint8_t> text, std::string_view label, size_t max_size,
                    PemBlockCount count, std::vector<platform::SecretBytes>& blocks);

}  // namespace kivovpn::openvpn
