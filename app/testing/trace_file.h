// The module's trace as a test finds it on disk: the diagnostic.log of this process's user under
// a test root, and whether a line holds a given text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::app::testing {

// Makes the home of this process's user under `root` (the trace writes no file without one) and
// answers where the trace's file goes there. Empty when the home could not be made.
std::filesystem::path PrepareTraceFile(const platform::TempRoot& root);

// The file's lines (none when there is no file yet).
std::vector<std::string> ReadTraceLines(const std::filesystem::path& file);

// How many of `lines` hold `text`.
int CountLinesWith(const std::vector<std::string>& lines, std::string_view text);

}  // namespace kivovpn::app::testing
