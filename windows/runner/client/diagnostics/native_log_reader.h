// The "native_log" section of the local snapshot: the tail of the caller's native diagnostic log,
// read without following a link and parsed line by line into at most 128 events.
#pragma once

#include <filesystem>

#include "windows/runner/client/diagnostics/native_log_section.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::client::diagnostics {

// "absent" (2 or 3), "rejected" (5: the folder or the file is a link or not of its kind) or
// "read_failed" with the error; else the section of the file's last bytes.
codec::TypedValueMap ReadNativeLogFile(const std::filesystem::path& path);

// The section of the process's own user's "native_diagnostic.log" under `paths`.
codec::TypedValueMap CollectNativeLog(const platform::SystemPaths& paths);

}  // namespace kivovpn::client::diagnostics
