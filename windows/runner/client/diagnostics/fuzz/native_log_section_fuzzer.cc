// Any bytes as the tail of the native diagnostic log, read whole or cut at its start: never a
// crash, at most the allowed events, and every line accounted for, as an event kept or dropped or
// as a discarded line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "windows/runner/client/diagnostics/native_log_section.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::client::diagnostics;
  const std::span<const uint8_t> bytes(data, size);
  const auto line_feeds = static_cast<int64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  const int64_t lines = line_feeds + (size > 0 && bytes.back() != '\n' ? 1 : 0);
  for (const NativeLogTail tail : {NativeLogTail::kWhole, NativeLogTail::kTruncated}) {
    const kivovpn::codec::TypedValueMap section = NativeLogSection(bytes, tail);
    const auto* truncated = kivovpn::codec::Find(section, "truncated");
    const auto* discarded = kivovpn::codec::Find(section, "discarded_lines");
    const auto* events = kivovpn::codec::Find(section, "events");
    if (truncated == nullptr || discarded == nullptr || events == nullptr || !truncated->AsBool() ||
        !discarded->AsInt64() || !events->AsList()) {
      std::abort();
    }
    const auto kept = static_cast<int64_t>(events->AsList()->size());
    if (kept > static_cast<int64_t>(kMaxNativeLogEvents) || *discarded->AsInt64() < 0) std::abort();
    if (tail == NativeLogTail::kTruncated && !*truncated->AsBool()) std::abort();
    if (size > kNativeLogReadBytes) continue;  // only the last bytes are framed
    // A tail cut at its start loses its first (partial) line as one discarded line.
    const int64_t expected =
        tail == NativeLogTail::kTruncated ? std::max<int64_t>(lines, 1) : lines;
    if (kept + *discarded->AsInt64() != expected) std::abort();
  }
  return 0;
}
