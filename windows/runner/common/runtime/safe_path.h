// The safe absolute path rule: the shared test that a local path given to or built by the
// privileged side is a plain absolute path without empty, "." or ".." components or control bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivovpn::runtime {

// PATH_MAX counts the terminating NUL, so the longest usable path is one byte shorter.
inline constexpr size_t kMaxSafePathLength = 4095;

// True for "/" followed by one or more components separated by single "/" characters, none of
// them ".", ".." or holding a byte below 0x20 or 0x7F, and at most kMaxSafePathLength bytes.
// The root "/" alone and a trailing "/" are refused.
bool IsSafeAbsolutePath(std::string_view path);

}  // namespace kivovpn::runtime
