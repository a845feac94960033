// The "native_log" section of the local snapshot: the tail of the caller's native diagnostic log,
// read without following a link and parsed line by line into at most 128 events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/platform/core/system_paths.h"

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

// "absent" (2 or 3), "rejected" (5: the folder or the file is a link or not of its kind) or
// "read_failed" with the error; else the section of the file's last bytes.
codec::TypedValueMap ReadNativeLogFile(const std::filesystem::path& path);

// The section of the process's own user's "native_diagnostic.log" under `paths`.
codec::TypedValueMap CollectNativeLog(const platform::SystemPaths& paths);

}  // namespace kivovpn::client::diagnostics
