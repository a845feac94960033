#include "app/diagnostics/trace/local_trace_collection.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "app/diagnostics/trace/trace_event.h"
#include "windows/runner/common/integrity/utf8_to_wide.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::app {
namespace {

// Worst last: a later status replaces an earlier one only when it is worse.
enum class TraceStatus { kAbsent, kOk, kReadFailed, kRejected };

std::string_view StatusName(TraceStatus status) {
  switch (status) {
    case TraceStatus::kAbsent:
      return "absent";
    case TraceStatus::kOk:
      return "ok";
    case TraceStatus::kReadFailed:
      return "read_failed";
    case TraceStatus::kRejected:
      return "rejected";
  }
  return "absent";
}

class Collection {
 public:
  void Worsen(TraceStatus status) { status_ = std::max(status_, status); }

  // A line of a file or of memory: an event, or one discarded line that marks the trace rejected.
  void AcceptLine(std::string_view line) {
    if (line.empty()) return;
    std::optional<Json> event = ParseTraceLine(line);
    if (!event) {
      ++discarded_;
      Worsen(TraceStatus::kRejected);
      return;
    }
    events_.push_back(std::move(*event));
  }

  void AcceptLines(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = std::min(text.find_first_of("\r\n", start), text.size());
      AcceptLine(text.substr(start, end - start));
      // CR LF is one line end; a lone CR or LF is one too.
      start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
  }

  void ReadFile(const std::filesystem::path& path) {
    platform::HoldFailure failure = platform::HoldFailure::kNone;
    const platform::HeldFile file =
        platform::HeldFile::Open(path, platform::HeldKind::kRegularFile, &failure);
    if (!file.IsOpen()) {
      const uint32_t error = platform::GetLastError();
      if (failure == platform::HoldFailure::kLink || failure == platform::HoldFailure::kType) {
        Worsen(TraceStatus::kRejected);
      } else if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) {
        // Not written yet, or rotated away: nothing to read.
      } else if (budget_ == 0) {
        truncated_ = true;  // it would not have been read anyway
      } else {
        Worsen(TraceStatus::kReadFailed);
      }
      return;
    }
    if (budget_ == 0) {
      truncated_ = true;
      return;
    }
    platform::HeldFileStatus status;
    if (!file.Status(status)) {
      Worsen(TraceStatus::kReadFailed);
      return;
    }
    // The newest lines are at the end: a file larger than what is left is read from its tail.
    const uint64_t wanted = std::min<uint64_t>(status.size, budget_);
    const bool cut = status.size > budget_;
    std::string bytes(wanted, '\0');
    size_t got = 0;
    while (got < wanted) {
      const std::optional<size_t> read =
          file.ReadSome(status.size - wanted + got,
                        std::span(reinterpret_cast<uint8_t*>(bytes.data()) + got, wanted - got));
      if (!read) {
        Worsen(TraceStatus::kReadFailed);
        return;
      }
      if (*read == 0) break;  // the file shrank meanwhile
      got += *read;
    }
    bytes.resize(got);
    if (cut || got < wanted) truncated_ = true;
    budget_ -= got;
    if (!integrity::IsWellFormedUtf8(bytes)) {
      ++discarded_;
      Worsen(TraceStatus::kRejected);
      return;
    }
    std::string_view text = bytes;
    if (cut) {
      // The read began inside a line: that fragment is not a line.
      const size_t line_end = text.find('\n');
      text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
      ++discarded_;
    }
    Worsen(TraceStatus::kOk);
    AcceptLines(text);
  }

  void AcceptRecentLines(std::span<const std::string> lines) {
    if (lines.size() > kLocalTraceMaxLines) {
      discarded_ += lines.size() - kLocalTraceMaxLines;
      truncated_ = true;
      lines = lines.subspan(lines.size() - kLocalTraceMaxLines);
    }
    for (const std::string& line : lines) AcceptLine(line);
  }

  Json Finish() {
    // One entry per distinct event, ordered by time and then by text; the newest 1,024 stay.
    std::map<std::pair<std::string, std::string>, Json*> ordered;
    for (Json& event : events_) {
      ordered.emplace(std::pair(event.at("timestamp").get<std::string>(), event.dump()), &event);
    }
    const size_t drop =
        ordered.size() > kLocalTraceMaxEvents ? ordered.size() - kLocalTraceMaxEvents : 0;
    if (drop > 0) {
      discarded_ += drop;
      truncated_ = true;
    }
    Json events = Json::array();
    size_t index = 0;
    for (auto& [key, event] : ordered) {
      if (index++ >= drop) events.push_back(std::move(*event));
    }
    Json result = Json::object();
    result["status"] = StatusName(status_);
    result["truncated"] = truncated_;
    result["discarded_lines"] = discarded_;
    result["events"] = std::move(events);
    return result;
  }

 private:
  TraceStatus status_ = TraceStatus::kAbsent;
  bool truncated_ = false;
  uint64_t discarded_ = 0;
  size_t budget_ = kLocalTraceByteBudget;
  std::vector<Json> events_;
};

}  // namespace

Json CollectLocalTrace(const std::optional<std::filesystem::path>& log_path,
                       std::span<const std::string> recent_lines) {
  Collection collection;
  if (log_path) {
    collection.ReadFile(*log_path);
    std::filesystem::path previous = *log_path;
    previous += ".previous";
    collection.ReadFile(previous);
  }
  collection.AcceptRecentLines(recent_lines);
  return collection.Finish();
}

}  // namespace kivovpn::app
