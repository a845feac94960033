// One line of the native diagnostic log turned into an event map of known keys and known words,
// or refused: the file is written by other processes and is read as outside input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::client::diagnostics {

// A line, without its line feed (one CR before it is allowed), is this long.
inline constexpr size_t kMinNativeLogLineBytes = 25;
inline constexpr size_t kMaxNativeLogLineBytes = 4096;
inline constexpr size_t kNativeLogTimestampBytes = 24;
inline constexpr size_t kMaxNativeLogKeyBytes = 40;
inline constexpr size_t kMaxNativeLogEventBytes = 80;

// 1 to 10 ASCII digits (leading zeros allowed) of a value up to 4294967295.
std::optional<uint32_t> ParseDecimalU32(std::string_view text);

// The event of one line: "timestamp", "area", "event" and the known optional fields; empty when
// the line breaks the grammar.
std::optional<codec::TypedValueMap> ParseNativeDiagnosticLog(std::span<const uint8_t> line);

}  // namespace kivovpn::client::diagnostics
