// The framing of the native diagnostic log's bytes into lines: whole lines only, each parsed into
// an event or counted as discarded, the newest 128 kept. The log is outside input: fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::client::diagnostics {

// At most this much of the end of the file is looked at.
inline constexpr size_t kNativeLogReadBytes = 65536;
inline constexpr size_t kMaxNativeLogEvents = 128;

// {status "ok", truncated, discarded_lines, events} of the bytes read; `truncated` says that the
// file was longer than the bytes.
enum class NativeLogTail { kWhole, kTruncated };
codec::TypedValueMap NativeLogSection(std::span<const uint8_t> bytes, NativeLogTail tail);

// The section of a status other than "ok", with the Windows error that decided it.
codec::TypedValueMap NativeLogStatusSection(std::string_view status, uint32_t win32_error);

}  // namespace kivovpn::client::diagnostics
