// The module's recent trace for a support export, read without trusting it: the tail of
// diagnostic.log and diagnostic.log.previous (256 KiB at most, never through a link) and the
// in-memory lines, each line checked against the whitelist, deduplicated, ordered by time and
// capped at the newest 1,024. Blocking file work: the UI runs it on a worker thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "app/model/models.h"

namespace kivovpn::app {

inline constexpr size_t kLocalTraceByteBudget = 262144;
inline constexpr size_t kLocalTraceMaxLines = 1024;
inline constexpr size_t kLocalTraceMaxEvents = 1024;

// {"status": "absent" | "ok" | "read_failed" | "rejected", "truncated", "discarded_lines",
//  "events": trace events, oldest first}. `log_path` is diagnostic.log's path (none when there is
// no user folder); `recent_lines` the in-memory ring, oldest first. The status is the worst that
// happened: a refused line or file, a link or a folder where a file should be is "rejected"; an
// unreadable file "read_failed"; missing files change nothing.
Json CollectLocalTrace(const std::optional<std::filesystem::path>& log_path,
                       std::span<const std::string> recent_lines);

}  // namespace kivovpn::app
