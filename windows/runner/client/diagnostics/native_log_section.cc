/*
 * Cuts the log's bytes at line feeds, has ParseNativeDiagnosticLog judge each whole line and
 * gathers the accepted events in file order. One counter covers the cut first line, refused lines,
 * an unfinished last line and events pushed out by newer ones.
 */
#include "windows/runner/client/diagnostics/native_log_section.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "windows/runner/client/diagnostics/native_log_line_parser.h"

namespace kivovpn::client::diagnostics {

using codec::TypedValue;
using codec::TypedValueMap;

TypedValueMap NativeLogSection(std::span<const uint8_t> bytes, NativeLogTail tail) {
  bool truncated = tail == NativeLogTail::kTruncated;
  if (bytes.size() > kNativeLogReadBytes) {
    bytes = bytes.last(kNativeLogReadBytes);
    truncated = true;
  }
  int64_t discarded = 0;
  if (truncated) {
    // The first line begins somewhere before the bytes read.
    const auto line_feed = std::find(bytes.begin(), bytes.end(), uint8_t{'\n'});
    // Without a line feed nothing is left to parse: the result has no events and one discarded
    // line.
    bytes = line_feed == bytes.end()
                ? bytes.last(0)
                : bytes.subspan(static_cast<size_t>(line_feed - bytes.begin()) + 1);
    discarded = 1;
  }
  std::deque<TypedValue> events;
  while (!bytes.empty()) {
    const auto line_feed = std::find(bytes.begin(), bytes.end(), uint8_t{'\n'});
    if (line_feed == bytes.end()) {
      // A line still being written, or cut short: never parsed.
      ++discarded;
      break;
    }
    const size_t length = static_cast<size_t>(line_feed - bytes.begin());
    std::optional<TypedValueMap> event = ParseNativeDiagnosticLog(bytes.first(length));
    // The line is stepped over before the refusal check; otherwise a refused line would be parsed
    // again without end.
    bytes = bytes.subspan(length + 1);
    if (!event) {
      ++discarded;
      continue;
    }
    // After 130 good lines the last 128 remain, 2 count as discarded and truncated is set. Refused
    // lines never push an event out.
    if (events.size() == kMaxNativeLogEvents) {
      events.pop_front();
      truncated = true;
      ++discarded;
    }
    events.emplace_back(std::move(*event));
  }
  return TypedValueMap{
      {"status", "ok"},
      {"truncated", truncated},
      {"discarded_lines", discarded},
      {"events", codec::TypedValueList(std::make_move_iterator(events.begin()),
                                       std::make_move_iterator(events.end()))},
  };
}

// Carries the keys of an "ok" section with empty values, plus win32_error, which "ok" does not
// have.
TypedValueMap NativeLogStatusSection(std::string_view status, uint32_t win32_error) {
  return TypedValueMap{
      {"status", status},
      {"win32_error", static_cast<int64_t>(win32_error)},
      {"truncated", false},
      {"discarded_lines", int64_t{0}},
      {"events", codec::TypedValueList()},
  };
}

}  // namespace kivovpn::client::diagnostics
